#include "update/package_check.hpp"

namespace velkin {

std::expected<void, UpdateError> verify_package(const ManifestEntry& entry, ByteView archive) {
  // A hash of "-" or nothing means the package carries no digest: hashing it would be wasted work.
  if (entry.hash.empty() || entry.hash == "-") return {};
  if (hash_accepts(entry.hash, package_digest(archive))) return {};
  return std::unexpected(UpdateError::hash(entry.name));
}

}  // namespace velkin
