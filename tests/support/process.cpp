/*
 * Starts programs for the tests and collects what they print, and finds the programs and ports
 * that tests need. A run connects three pipes to the child, then a single poll loop feeds its
 * input and drains both outputs until these close or the deadline passes; only then is the child
 * reaped and its status translated. Doing all three streams in one loop keeps parent and child
 * from blocking on each other's full pipes. A program that cannot be started is reported in the
 * result, while a failure to make the pipes throws.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velkin::testing {
namespace {

// Builds the child's variables in a map, so that a change replaces an inherited value instead of
// adding a second entry with the same name. A nullopt removes the variable, while an empty string
// keeps it with an empty value.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  if (!options.clear_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      // Splits at the first '=', so "OPTS=a=b" gives the name OPTS and the value "a=b".
      const auto eq = text.find('=');
      if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies made below as 0,
  // 1 and 2 do not carry the flag. If the child inherited the write end of its own input pipe, it
  // would never see end of file there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec. Resetting SIGPIPE gives the child the usual
  // behaviour even if the test process ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // These pointers refer to the strings in argv, and those below to env_strings; both must stay
  // alive and unchanged until the spawn call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = build_environment(options);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // After the spawn the parent must close its copies of the child's ends: while it held a write
  // end open, the reads below would never reach end of file.
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ProcessResult result;
  // No child exists here, so there is nothing to wait for. 127 is the status a shell gives for a
  // command it cannot find.
  if (spawn_error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    result.status = 127;
    result.err = std::strerror(spawn_error);
    return result;
  }

  // Feed standard input, then read both streams until they close or the time runs out.
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  // With no input the pipe is closed at once, so a child that reads standard input gets end of
  // file instead of waiting. Otherwise the descriptor is made non-blocking, so that a large input
  // cannot stall the loop while the child waits for its output to be read.
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // What was read so far stays in the result. A child ended by this SIGKILL gives status 128 +
      // 9 = 137.
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips entries with a negative descriptor, so a closed stream keeps its place and the
    // indexes 0, 1 and 2 hold their meaning.
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Zero bytes means that every write end is closed. A process the child started can hold one
      // open, so the stream may outlast the child itself.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // A write may take only part of the input; `fed` marks where the next one goes on. Closing
      // the pipe after the last byte tells the child that its input has ended.
      const ssize_t n = ::write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit with 3 gives 3; an end by SIGTERM (15) gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// A variable that is set but empty counts as unset, and the built path is used.
std::filesystem::path program_under_test(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? std::filesystem::path(named) : std::filesystem::path(built);
}

}  // namespace

std::filesystem::path bootstrapper_path() {
  return program_under_test("VELKIN_PROGRAM_UNDER_TEST", VELKIN_BOOTSTRAPPER_PATH);
}

std::filesystem::path test_keys_bootstrapper_path() {
#ifdef VELKIN_TEST_KEYS_BOOTSTRAPPER_PATH
  return program_under_test("VELKIN_TEST_KEYS_PROGRAM_UNDER_TEST", VELKIN_TEST_KEYS_BOOTSTRAPPER_PATH);
#else
  return program_under_test("VELKIN_TEST_KEYS_PROGRAM_UNDER_TEST", "");  // a build without end-to-end tests
#endif
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders(path);
  std::size_t start = 0;
  // Walks the colon-separated list: "/usr/bin::/bin" gives "/usr/bin", "" and "/bin", and the
  // empty part is skipped.
  while (start <= folders.size()) {
    const auto end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && ::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return so that the caller can bind the port; nothing reserves it in between,
// so callers must cope with losing it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velkin::testing
