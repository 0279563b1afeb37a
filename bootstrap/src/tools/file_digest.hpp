#pragma once
// Size and BLAKE3 digest of a package file on disk, for the tools that check or describe archives.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velkin {

struct FileDigest {
  std::uint64_t size = 0;
  std::string digest;  // as package_digest writes it: 64 lower-case hexadecimal digits

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Reads the whole file (links followed) and hashes it as it goes, so that memory stays small however
// large the package is; the result equals package_digest of the file's bytes. A folder fails with
// "is a directory", any other failure with the system's error.
std::expected<FileDigest, std::error_code> digest_file(const std::filesystem::path& path);

}  // namespace velkin
