#pragma once

#include <cstdio>
#include <filesystem>

namespace velkin {

// Puts the release's bootstrapper (version_folder/VelkinBootstrapper) in the place of the running
// executable, keeping the running one aside under its ".old" name. Never fails the caller: obstacles
// end it silently or with one line on standard error. The new file is written completely beside the
// executable and renamed over it in one step, so the program may end at any moment during it.
void replace_bootstrapper(const std::filesystem::path& version_folder);

// The same for a given executable path, with its two lines going to `out` and `err`: what tests run
// on a copy of a program instead of the program they are running in.
void replace_executable(const std::filesystem::path& executable, const std::filesystem::path& version_folder,
                        std::FILE* out, std::FILE* err);

// The running executable's aside name: extension replaced by "old", or ".old" appended.
std::filesystem::path aside_path(const std::filesystem::path& executable);

// The temporary name under which the new executable is written before it is renamed over the old one:
// the executable's whole name followed by ".new".
std::filesystem::path replacement_path(const std::filesystem::path& executable);

}  // namespace velkin
