#include "launch/launch_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/confined_folder.hpp"
#include "base/files.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_prefix = "launch-";
constexpr std::string_view log_extension = ".log";

void write_all_ignoring_errors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct FolderListCloser {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// Removes the oldest logs in the open folder so that `keep` remain. Only regular files named as logs
// count and go; anything else there (a link under a log's name included) is left as it is.
void remove_old_logs(int folder, std::size_t keep) {
  const int listed = ::dup(folder);
  if (listed < 0) return;
  const std::unique_ptr<DIR, FolderListCloser> listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return;
  }
  std::vector<std::string> logs;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(log_prefix) || !name.ends_with(log_extension)) continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      logs.emplace_back(name);
    }
  }
  if (logs.size() <= keep) return;
  std::sort(logs.begin(), logs.end());
  for (std::size_t i = 0; i + keep < logs.size(); ++i) ::unlinkat(folder, logs[i].c_str(), 0);
}

// A new file in the open folder, never anything that was there under its name: a link planted there must
// not lead the log (opened for writing) onto another file. A leftover under the name goes first.
UniqueFd create_log_file(int folder, const std::string& name) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC;
  UniqueFd fd(::openat(folder, name.c_str(), flags, 0644));
  if (!fd && errno == EEXIST && ::unlinkat(folder, name.c_str(), 0) == 0) {
    fd = UniqueFd(::openat(folder, name.c_str(), flags, 0644));
  }
  return fd;
}

// A stdio stream over a write function; reads, seeks and closing do nothing.
std::FILE* stream_over(void* target, ssize_t (*write)(void*, const char*, size_t)) {
  cookie_io_functions_t functions{};
  functions.write = write;
  return ::fopencookie(target, "w", functions);
}

ssize_t write_to_log(void* log, const char* bytes, size_t size) {
  static_cast<LaunchLog*>(log)->write(std::string_view(bytes, size));
  return static_cast<ssize_t>(size);
}

// Standard output or error, and the log.
struct CopiedStream {
  int fd;
  LaunchLog::Source source;
  LaunchLog* log;
};

ssize_t write_to_both(void* target, const char* bytes, size_t size) {
  const auto* copied = static_cast<CopiedStream*>(target);
  write_all_ignoring_errors(copied->fd, std::string_view(bytes, size));
  copied->log->write(std::string_view(bytes, size), copied->source);
  return static_cast<ssize_t>(size);
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point started, int pid) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(started);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}-{}{}", log_prefix, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, pid, log_extension);
}

LaunchLog::LaunchLog(fs::path path, UniqueFd fd, SteadyClock clock)
    : path_(std::move(path)), fd_(std::move(fd)), clock_(std::move(clock)), began_(clock_()) {}

std::unique_ptr<LaunchLog> LaunchLog::open(const fs::path& folder, std::chrono::system_clock::time_point started,
                                           int pid, SteadyClock clock) {
  // The folder is made real: a link in its place is removed rather than followed, for rotation deletes
  // files in it.
  auto parent = ConfinedFolder::open(folder.parent_path());
  if (!parent) return nullptr;
  const std::string folder_name = folder.filename().string();
  const std::string_view relative[] = {folder_name};
  const auto logs = parent->open_folder(relative);
  if (!logs) return nullptr;
  remove_old_logs(logs->get(), kept_logs - 1);
  const std::string name = log_file_name(started, pid);
  UniqueFd fd = create_log_file(logs->get(), name);
  if (!fd) return nullptr;
  fs::path path = folder / name;
  std::unique_ptr<LaunchLog> log(new LaunchLog(std::move(path), std::move(fd), std::move(clock)));
  const std::time_t seconds = std::chrono::system_clock::to_time_t(started);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  log->write(fmt::format("launch of process {} began {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC\n", pid,
                         utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec));
  return log;
}

void LaunchLog::write(std::string_view text, Source source) {
  const std::lock_guard held(mutex_);
  if (!copied_[static_cast<std::size_t>(source)]) return;
  std::string& open_line = open_lines_[static_cast<std::size_t>(source)];
  for (;;) {
    const auto end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) break;
    open_line += text.substr(0, end);
    if (!open_line.empty()) write_line(open_line);
    open_line.clear();
    text.remove_prefix(end + 1);
  }
  open_line += text;
}

void LaunchLog::copy_console(Source source, bool copied) {
  const std::lock_guard held(mutex_);
  if (source != Source::LogOnly) copied_[static_cast<std::size_t>(source)] = copied;
}

void LaunchLog::end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  flush();
  const double seconds = std::chrono::duration<double>(clock_() - began_).count();
  write(fmt::format("launch ended with status {} after {:.3f} s\n", status, seconds));
}

void LaunchLog::flush() {
  const std::lock_guard held(mutex_);
  for (auto& open_line : open_lines_) {
    if (open_line.empty()) continue;
    write_line(open_line);
    open_line.clear();
  }
}

void LaunchLog::write_line(std::string_view line) {
  const double seconds = std::chrono::duration<double>(clock_() - began_).count();
  append(fmt::format("[{:8.3f}] {}\n", seconds, line));
}

void LaunchLog::append(std::string_view bytes) {
  if (cut_off_) return;
  const std::string notice = fmt::format("log cut off at {} bytes\n", max_log_bytes);
  if (written_ + bytes.size() + notice.size() > max_log_bytes) {
    cut_off_ = true;
    bytes = notice;
  }
  write_all_ignoring_errors(fd_.get(), bytes);
  written_ += bytes.size();
}

std::FILE* LaunchLog::stream() {
  const std::lock_guard held(mutex_);
  if (stream_ == nullptr) {
    stream_ = stream_over(this, write_to_log);
    if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IOLBF, 0);
  }
  return stream_ != nullptr ? stream_ : stderr;
}

void copy_standard_streams_to(LaunchLog& log) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Never freed: the streams are flushed at exit, after every destructor.
  static CopiedStream out{STDOUT_FILENO, LaunchLog::Source::Output, nullptr};
  static CopiedStream err{STDERR_FILENO, LaunchLog::Source::Errors, nullptr};
  out.log = &log;
  err.log = &log;
  std::FILE* copied_out = stream_over(&out, write_to_both);
  std::FILE* copied_err = stream_over(&err, write_to_both);
  if (copied_out == nullptr || copied_err == nullptr) return;
  // As main set them up: output line by line, errors at once.
  std::setvbuf(copied_out, nullptr, _IOLBF, 0);
  std::setvbuf(copied_err, nullptr, _IONBF, 0);
  stdout = copied_out;
  stderr = copied_err;
}

}  // namespace velkin
