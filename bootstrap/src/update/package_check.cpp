/*
 * Fetches a package archive and compares its digest with the manifest entry's, fetching a second
 * time only when the rejected bytes may include some the partial held from before.
 */
#include "update/package_check.hpp"

namespace velkin {

std::expected<void, UpdateError> verify_package(const ManifestEntry& entry, ByteView archive) {
  // A hash of "-" or nothing means the package carries no digest: hashing it would be wasted work.
  if (entry.hash.empty() || entry.hash == "-") return {};
  if (hash_accepts(entry.hash, package_digest(archive))) return {};
  return std::unexpected(UpdateError::hash(entry.name));
}

std::expected<Bytes, UpdateError> download_checked(const ManifestEntry& entry, PartialDownload* partial,
                                                   const ArchiveFetch& fetch) {
  // Read before the fetch: `fetch` adds to the partial, which would make a fresh download look
  // like a resumed one.
  const bool resumed = partial != nullptr && partial->held_bytes() > 0;
  auto archive = fetch(partial);
  if (!archive) return archive;
  auto verified = verify_package(entry, *archive);
  if (!verified && resumed) {
    partial->discard();
    archive = fetch(nullptr);
    if (!archive) return archive;
    verified = verify_package(entry, *archive);
  }
  if (!verified) return std::unexpected(verified.error());
  return archive;
}

}  // namespace velkin
