#pragma once

#include <expected>

#include "base/bytes.hpp"
#include "release/manifest.hpp"
#include "update/error.hpp"

namespace velkin {

// Checks a downloaded archive against its manifest entry's hash; Hash carrying the entry's name otherwise.
std::expected<void, UpdateError> verify_package(const ManifestEntry& entry, ByteView archive);

}  // namespace velkin
