/*
 * Starts child programs with posix_spawnp and follows them by process id: an X server that reports
 * through a pipe when it is ready, and other programs whose output goes to files in a temporary
 * folder. Both owners end a running child through stop, which is built on the polling wait_for, so
 * the child is also reaped. A screenshot is the output of xwd for a display name, decoded from its
 * header fields into 0xRRGGBB pixels. The server object must outlive whatever uses its display.
 */
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace velkin::testing {
namespace {

// Copies the parent's environment without the names in `changes`, then appends those that have a
// value. With {A: "1", B: nullopt} an inherited A is replaced instead of listed twice, and B is
// gone.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn call
// returns. The null at the end is how argv and envp mark their length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// Waits for a child to end within the limit; its status, or nothing while it runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so even a limit of zero notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Asks with SIGTERM, and after five seconds forces the end and blocks until the child is reaped.
// `pid` must be a child not yet reaped, since a reaped id can be given to another process.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_for(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Field 2 is bytes 8 to 11; 00 00 00 07 there reads as 7. The caller checks the length first.
std::uint32_t big_endian(std::string_view bytes, std::size_t field) {
  std::uint32_t value = 0;
  // Without the cast to an unsigned byte, a char of 0x80 or more could be sign-extended and spoil
  // the higher bits.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[field * 4 + i]);
  return value;
}

// The 8-bit value of a colour channel given by its mask.
std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // The loop below needs a set bit to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint32_t max = mask >> shift;
  // Scales to 0..255 whatever the width of the mask: for mask 0xf800 the shift is 11 and max is
  // 31, so pixel 0x8000 gives 16 * 255 / 31 = 131.
  return ((pixel & mask) >> shift) * 255 / max;
}

}  // namespace

XvfbServer::XvfbServer(int xft_dpi) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 3 stays open across exec, and -displayfd names that number.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  auto args = pointers(argv);
  const int failed = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (failed != 0) {
    ::close(ready[0]);
    throw std::runtime_error("Xvfb could not be started");
  }
  // The server writes its display number and a line feed once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{ready[0], POLLIN, 0};
    // A timeout or an interrupted poll only leads back to the deadline test, at most 100 ms later.
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    // End of file shows that the server is gone. It can be seen only because the parent has closed
    // its own write end.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    stop(pid_);
    throw std::runtime_error("Xvfb did not come up");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (xft_dpi > 0) {
    Display* client = XOpenDisplay(display_.c_str());
    if (client == nullptr) {
      stop(pid_);
      throw std::runtime_error("could not connect to Xvfb");
    }
    const std::string resources = "Xft.dpi:\t" + std::to_string(xft_dpi) + "\n";
    XChangeProperty(client, DefaultRootWindow(client), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // Xlib only queues the change; the round trip puts the property in place before the
    // constructor returns.
    XSync(client, False);
    settings_client_ = client;
  }
}

XvfbServer::~XvfbServer() {
  // Closed while the server still runs, because Xlib talks to it on closing and by default ends
  // the process when the connection is lost.
  if (settings_client_ != nullptr) XCloseDisplay(static_cast<Display*>(settings_client_));
  stop(pid_);
}

bool XvfbServer::available() { return have_program("Xvfb") && have_program("xwd"); }

std::optional<Screenshot> parse_xwd(std::string_view bytes) {
  constexpr std::size_t fields = 25;
  if (bytes.size() < fields * 4) return std::nullopt;
  const auto field = [&](std::size_t i) { return big_endian(bytes, i); };
  const std::uint32_t header_size = field(0), version = field(1), format = field(2);
  const std::uint32_t width = field(4), height = field(5), byte_order = field(7);
  const std::uint32_t bits_per_pixel = field(11), bytes_per_line = field(12), visual_class = field(13);
  const std::uint32_t red_mask = field(14), green_mask = field(15), blue_mask = field(16), colours = field(19);
  constexpr std::uint32_t z_pixmap = 2, true_colour = 4, direct_colour = 5;
  if (version != 7 || format != z_pixmap || (bits_per_pixel != 24 && bits_per_pixel != 32)) return std::nullopt;
  if (visual_class != true_colour && visual_class != direct_colour) return std::nullopt;
  // The header size covers the window name after the fixed fields, and each colour entry takes 12
  // bytes: a header of 107 with 256 colours puts the pixels at 107 + 3072 = 3179.
  const std::size_t data = std::size_t{header_size} + std::size_t{colours} * 12;
  const std::uint32_t step = bits_per_pixel / 8;
  if (bytes_per_line < width * step || bytes.size() < data + std::size_t{bytes_per_line} * height) return std::nullopt;

  Screenshot shot{static_cast<int>(width), static_cast<int>(height), {}};
  shot.pixels.reserve(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows can be padded, so a row starts at a multiple of bytes_per_line, not of width * step.
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + data + std::size_t{y} * bytes_per_line + x * step);
      std::uint32_t pixel = 0;
      for (std::uint32_t i = 0; i < step; ++i) {
        // Bytes 33 22 11 00 with byte order 0, or 00 11 22 33 otherwise, both give 0x00112233.
        pixel |= std::uint32_t{p[byte_order == 0 ? i : step - 1 - i]} << (8 * i);  // LSBFirst or MSBFirst
      }
      shot.pixels.push_back(channel(pixel, red_mask) << 16 | channel(pixel, green_mask) << 8 | channel(pixel, blue_mask));
    }
  }
  return shot;
}

std::optional<Screenshot> take_screenshot(const std::string& display) {
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(20);
  const auto result = run_process({"xwd", "-root", "-silent", "-display", display}, options);
  if (result.status != 0) return std::nullopt;
  return parse_xwd(result.out);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& environment) {
  const std::string out = (folder_ / "out").string();
  const std::string err = (folder_ / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child writes straight to the files, so it never blocks on a full pipe and its output can
  // be read while it runs.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto arg_texts = argv;
  auto args = pointers(arg_texts);
  auto env_texts = environment_with(environment);
  auto env = pointers(env_texts);
  const int failed = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("could not start " + argv.at(0));
}

BackgroundProcess::~BackgroundProcess() {
  // With a status known, the child has been reaped and its id must not be signalled any more.
  if (!status_) stop(pid_);
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  // The status is kept because waitpid can deliver it only once.
  if (!status_) status_ = wait_for(pid_, limit);
  return status_;
}

int BackgroundProcess::kill() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // A program that had ended by itself before the signal still gives its own status, not 137.
    status_ = wait_for(pid_, std::chrono::seconds(10));
  }
  // Without an end in ten seconds this is -1; status_ stays empty and the destructor tries again.
  return status_.value_or(-1);
}

std::string BackgroundProcess::output() const { return read_test_file(folder_ / "out"); }
std::string BackgroundProcess::errors() const { return read_test_file(folder_ / "err"); }

}  // namespace velkin::testing
