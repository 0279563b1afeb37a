#pragma once

#include <cstdio>
#include <filesystem>

namespace velkin {

// Puts the release's bootstrapper (version_folder/VelkinBootstrapper) in the place of the running
// executable, keeping the running one aside under its ".old" name. Never fails the caller: obstacles
// end it silently or with one line on standard error.
void replace_bootstrapper(const std::filesystem::path& version_folder);

// The same for a given executable path, with its two lines going to `out` and `err`: what tests run
// on a copy of a program instead of the program they are running in.
void replace_executable(const std::filesystem::path& executable, const std::filesystem::path& version_folder,
                        std::FILE* out, std::FILE* err);

// The running executable's aside name: extension replaced by "old", or ".old" appended.
std::filesystem::path aside_path(const std::filesystem::path& executable);

// Waits for a replacement in progress to finish and keeps any later one from starting. Called by a
// program that is about to end while a worker thread may still be installing: ending between the
// rename and the copy would leave no executable behind.
void freeze_bootstrapper_replacement();

}  // namespace velkin
