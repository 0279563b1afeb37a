#pragma once

#include <cstdio>
#include <string>

#include "update/install.hpp"

namespace velkin {

// Progress of a console launch on standard output: each new stage on its own line, a bar that
// redraws itself in place, and "ready: <version>" at the end.
class ConsoleReporter final : public Reporter {
 public:
  explicit ConsoleReporter(std::FILE* out = stdout) : out_(out) {}

  void stage(std::string_view text) override;
  void progress(std::uint64_t done, std::uint64_t total) override;
  void installed(std::string_view version, const std::filesystem::path& folder) override;

 private:
  std::FILE* out_;
  std::string last_stage_;
};

// "\r  [#####....] NNN%" for done of total; empty when total is 0.
std::string progress_line(std::uint64_t done, std::uint64_t total);

}  // namespace velkin
