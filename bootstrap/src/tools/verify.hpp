#pragma once

#include <filesystem>

namespace velkin {

// The "--verify" mode: checks every channel of a release folder. Returns the exit status.
int run_verify_mode(const std::filesystem::path& release);

}  // namespace velkin
