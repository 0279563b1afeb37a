#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "base/bytes.hpp"
#include "release/zip_format.hpp"
#include "update/error.hpp"

namespace velkin {

// What one package may unpack to. No release comes near it; it stops a hostile archive from filling the
// disk or its inodes (entries are disjoint, but each Deflate entry may inflate about 1,032 times).
struct UnpackLimits {
  std::uint64_t entries = package_entry_limit;
  std::uint64_t bytes = std::uint64_t{64} << 30;  // and never more than `ratio` times the archive
  std::uint64_t ratio = 1'100;
};

// The most an archive of `archive_size` bytes may unpack to.
std::uint64_t unpacked_bytes_allowed(std::uint64_t archive_size, const UnpackLimits& limits = {}) noexcept;

// Unpacks a package archive held in memory below `destination`. Returns the number of files written
// (folders not counted), or Unpack (the archive reader failed, or its directory goes beyond `limits`,
// which is checked before anything is written), Escape (an entry would land outside the destination) or
// Io (creating or writing failed). Entries are handled in central-directory order; the first failure ends
// the operation and leaves what was written so far.
//
// With `selected`, only the entries whose index it marks are unpacked: the others are left to the caller,
// and their bytes are never looked at (an archive rebuilt from installed files holds only the fetched ones).
std::expected<std::uint64_t, UpdateError> unpack_package(ByteView package, const std::filesystem::path& destination,
                                                         const UnpackLimits& limits = {},
                                                         const std::vector<bool>& selected = {});

}  // namespace velkin
