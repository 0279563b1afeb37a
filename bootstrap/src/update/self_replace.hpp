#pragma once

#include <filesystem>

namespace velkin {

// Puts the release's bootstrapper (version_folder/VelkinBootstrapper) in the place of the running
// executable, keeping the running one aside under its ".old" name. Never fails the caller: obstacles
// end it silently or with one line on standard error.
void replace_bootstrapper(const std::filesystem::path& version_folder);

}  // namespace velkin
