#pragma once
// A log of each launch under the install root, for the player to send when something went wrong:
// launches started from a web page have no terminal, so without it their retry lines and errors are lost.
// It holds what the console shows (or would show, for a windowed launch), the same text with the same
// masking (never a ticket or code), each line stamped with the seconds since the launch began. One
// file per launch in root/logs, cut off at max_log_bytes; the oldest files go so that at most kept_logs
// remain.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace velkin {

inline constexpr std::size_t max_log_bytes = 256 * 1024;
inline constexpr std::size_t kept_logs = 10;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// "launch-YYYYMMDD-HHMMSS-PID.log" (UTC): names sort in the order the launches began.
std::string log_file_name(std::chrono::system_clock::time_point started, int pid);

class LaunchLog {
 public:
  // Creates the folder and a new log in it, after removing the oldest logs beyond kept_logs - 1;
  // nullptr when the folder or the file cannot be made (a read-only or full disk must not stop a launch).
  // Nothing is followed below the folder's parent: a link in place of the folder is replaced by a real
  // folder, the log is a new file however its name was taken before, and only regular files are rotated.
  static std::unique_ptr<LaunchLog> open(const std::filesystem::path& folder, std::chrono::system_clock::time_point started,
                                         int pid, SteadyClock clock = std::chrono::steady_clock::now);

  const std::filesystem::path& path() const { return path_; }

  // Where a text was printed. Each source's lines are assembled apart, so that an error line never lands
  // in the middle of a progress bar that standard output has left open.
  enum class Source : std::uint8_t { Output = 0, Errors = 1, LogOnly = 2 };

  // Console text as printed: lines may come in pieces, and a carriage return (the progress bar
  // redrawing itself) ends a line as a newline does; empty lines are left out. Safe to call from any
  // thread.
  void write(std::string_view text, Source source = Source::LogOnly);
  // Writes a piece of a line that is still open, so that the file holds everything said until now.
  void flush();

  // Whether what standard output or error shows is copied in (it is from the start): off while the
  // console shows lines that something else writes here itself, which would otherwise appear twice.
  void copy_console(Source source, bool copied);
  // The last line, "launch ended with status S after T s", after what the standard streams still hold.
  void end(int status);

  // A stream whose text goes to this log only (the windowed launch's console-equivalent output).
  // Lives as long as the program: streams are flushed when it ends, after every destructor ran.
  std::FILE* stream();

 private:
  LaunchLog(std::filesystem::path path, UniqueFd fd, SteadyClock clock);
  void write_line(std::string_view line);  // with the mutex held
  void append(std::string_view bytes);     // with the mutex held

  std::filesystem::path path_;
  UniqueFd fd_;
  SteadyClock clock_;
  std::chrono::steady_clock::time_point began_;
  std::mutex mutex_;
  std::array<std::string, 3> open_lines_;  // by Source
  std::size_t written_ = 0;
  bool cut_off_ = false;
  std::array<bool, 3> copied_{true, true, true};  // by Source
  std::FILE* stream_ = nullptr;
};

// From now on, the process's standard output and error also go to the log: their stdio streams are
// replaced by streams that write to the same descriptors and to the log. The log must live as long as
// the program.
void copy_standard_streams_to(LaunchLog& log);

}  // namespace velkin
