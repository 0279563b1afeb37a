#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "update/install.hpp"

namespace velkin::testing {

// A reporter that keeps every call as a line of text, in order: "stage <text>", "progress <done>/<total>",
// "installed <version>".
class RecordingReporter final : public Reporter {
 public:
  void stage(std::string_view text) override { events.push_back(fmt::format("stage {}", text)); }
  void progress(std::uint64_t done, std::uint64_t total) override {
    events.push_back(fmt::format("progress {}/{}", done, total));
  }
  void installed(std::string_view version, const std::filesystem::path& folder) override {
    events.push_back(fmt::format("installed {}", version));
    installed_folder = folder;
  }

  void note(std::string_view text) override { notes.emplace_back(text); }

  std::vector<std::string> events;
  std::vector<std::string> notes;  // the lines for the launch log, apart from the events
  std::filesystem::path installed_folder;  // as the last `installed` reported it
};

}  // namespace velkin::testing
