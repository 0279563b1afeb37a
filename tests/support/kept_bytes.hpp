#pragma once
// What a launch that was cut off kept for the next one, read from the install root as the program leaves
// it: a package's marker in the version folder, or its partial download in ROOT/Downloads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "release/manifest.hpp"

namespace velkin::testing {

// The bytes the partial download of the archive with `digest` holds: what its record lists, when the
// record reads and the file of bytes beside it has the archive's size; 0 otherwise.
std::uint64_t held_by_partial(const std::filesystem::path& root, std::string_view digest, std::uint64_t size);

// What a launch of the manifest's version still has to fetch of each package, by package name: nothing of
// a package whose marker names it, and of the others what their partial downloads do not hold.
std::map<std::string, std::uint64_t> still_missing(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace velkin::testing
