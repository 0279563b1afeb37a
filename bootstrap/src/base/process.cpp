#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace velkin {
namespace {

std::error_code error_of(int number) { return {number, std::generic_category()}; }

// argv for exec: the program name first, then the arguments, then the terminating null.
std::vector<char*> argv_of(const std::string& program, std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// exec takes C strings: a NUL byte inside would silently cut the text short.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_holds_nul(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (holds_nul(argument)) return true;
  }
  return false;
}

// Children start with the default action for every signal we may have changed (SIGPIPE is ignored here).
void restore_default_signals_in_child() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    std::error_code ignored;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ignored)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

namespace {

// Starts the program through an intermediate child that we reap, so that it is nobody's zombie: by its
// open descriptor when `fd` is one, otherwise by `program`, which is also argv[0].
std::expected<void, std::error_code> spawn_detached(const std::string& program, int fd, std::span<const std::string> arguments,
                                                    const std::filesystem::path& working_folder) {
  // Everything the children need is prepared before fork: after it, only async-signal-safe calls.
  if (holds_nul(program) || holds_nul(working_folder.native()) || any_holds_nul(arguments)) {
    return std::unexpected(error_of(EINVAL));
  }
  std::vector<char*> argv = argv_of(program, arguments);
  const std::string folder = working_folder.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error_of(errno));

  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error_of(error));
  }
  if (intermediate == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t client = ::fork();
    if (client < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(1);
    }
    if (client > 0) ::_exit(0);
    restore_default_signals_in_child();
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (fd < 0) {
      ::execve(program.c_str(), argv.data(), environ);
    } else {
      ::syscall(SYS_execveat, fd, "", argv.data(), environ, AT_EMPTY_PATH);
      // A script's interpreter opens it again through /dev/fd, which a close-on-exec descriptor would
      // not survive to: the kernel says ENOENT then. Only for it is the descriptor passed on.
      if (errno == ENOENT && ::fcntl(fd, F_SETFD, 0) == 0) ::syscall(SYS_execveat, fd, "", argv.data(), environ, AT_EMPTY_PATH);
    }
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries the errno of the failure.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(error_of(child_error));
  return {};
}

}  // namespace

std::expected<void, std::error_code> start_detached(const std::filesystem::path& executable,
                                                    std::span<const std::string> arguments,
                                                    const std::filesystem::path& working_folder) {
  // A relative executable names a file from our folder, not from the child's working folder.
  std::error_code resolve_error;
  const std::filesystem::path resolved = executable.is_relative() && !executable.empty()
                                             ? std::filesystem::absolute(executable, resolve_error)
                                             : executable;
  if (resolve_error) return std::unexpected(resolve_error);
  return spawn_detached(resolved.string(), -1, arguments, working_folder);
}

std::expected<void, std::error_code> start_detached(int executable, const std::filesystem::path& shown_as,
                                                    std::span<const std::string> arguments,
                                                    const std::filesystem::path& working_folder) {
  if (executable < 0) return std::unexpected(error_of(EBADF));
  return spawn_detached(shown_as.string(), executable, arguments, working_folder);
}

std::expected<int, std::error_code> run_and_wait(std::string_view program, std::span<const std::string> arguments) {
  if (holds_nul(program) || any_holds_nul(arguments)) return std::unexpected(error_of(EINVAL));
  const auto executable = find_in_path(program);
  if (!executable) return std::unexpected(error_of(ENOENT));
  const std::string path = executable->string();
  // argv points into these strings, so they must live until the spawn.
  const std::string name(program);
  std::vector<char*> argv = argv_of(name, arguments);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(error_of(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(error_of(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velkin
