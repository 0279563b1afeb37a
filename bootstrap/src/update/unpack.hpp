#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "update/error.hpp"

namespace velkin {

// Unpacks a package archive held in memory below `destination`. Returns the number of files written
// (folders not counted), or Unpack (the archive reader failed), Escape (an entry would land outside
// the destination) or Io (creating or writing failed). Entries are handled in central-directory order;
// the first failure ends the operation and leaves what was written so far.
std::expected<std::uint64_t, UpdateError> unpack_package(ByteView package, const std::filesystem::path& destination);

}  // namespace velkin
