#pragma once

#include <filesystem>
#include <string_view>

namespace velkin {

// The "--manifest" mode: writes and prints a manifest for a folder of archives. Returns the exit status.
int run_manifest_mode(const std::filesystem::path& folder, std::string_view version);

}  // namespace velkin
