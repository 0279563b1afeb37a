#pragma once

#include <cstdio>
#include <string>

#include "launch/launch_log.hpp"
#include "update/install.hpp"

namespace velkin {

// Progress of a console launch on standard output: each new stage on its own line, a bar that
// redraws itself in place, and "ready: <version>" at the end. Notes go to the launch's log alone.
class ConsoleReporter final : public Reporter {
 public:
  explicit ConsoleReporter(std::FILE* out = stdout, LaunchLog* log = nullptr) : out_(out), log_(log) {}

  void stage(std::string_view text) override;
  void progress(std::uint64_t done, std::uint64_t total) override;
  void installed(std::string_view version, const std::filesystem::path& folder) override;
  void note(std::string_view text) override;

 private:
  std::FILE* out_;
  LaunchLog* log_;
  std::string last_stage_;
};

// "\r  [#####....] NNN%" for done of total; empty when total is 0.
std::string progress_line(std::uint64_t done, std::uint64_t total);

}  // namespace velkin
