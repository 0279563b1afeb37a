#pragma once

#include <expected>
#include <functional>

#include "base/bytes.hpp"
#include "release/manifest.hpp"
#include "update/error.hpp"
#include "update/partial_download.hpp"

namespace velkin {

// Checks a downloaded archive against its manifest entry's hash; Hash carrying the entry's name otherwise.
std::expected<void, UpdateError> verify_package(const ManifestEntry& entry, ByteView archive);

// Downloads the whole archive of a package with `fetch` and checks it against its hash. `fetch` is handed
// the partial to keep the bytes in and resume from (or none). Bytes that the partial held from before are
// checked with the rest: a download that then fails its hash is made again from nothing (the partial
// discarded, `fetch` handed none), once, since those bytes may be what spoiled it.
using ArchiveFetch = std::function<std::expected<Bytes, UpdateError>(PartialDownload* partial)>;
std::expected<Bytes, UpdateError> download_checked(const ManifestEntry& entry, PartialDownload* partial,
                                                   const ArchiveFetch& fetch);

}  // namespace velkin
