#pragma once
// Size and BLAKE3 digest of a package file on disk, for the tools that check or describe archives.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velkin {

struct FileDigest {
  std::uint64_t size = 0;
  std::string digest;  // as package_digest writes it: 64 lower-case hexadecimal digits

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Hashes the whole regular file (links followed) without holding it in memory of our own, through a
// read-only mapping (or by reading, when it cannot be mapped). The result equals package_digest of the
// file's bytes. It never waits: a folder fails with "is a directory", anything else that is not a
// regular file (a FIFO, a device) with "invalid argument", any other failure with the system's error.
std::expected<FileDigest, std::error_code> digest_file(const std::filesystem::path& path);

// The digest of the first `size` bytes of an open file, hashed through a mapping; nullopt when the
// file cannot be mapped or a page cannot be read (the file is shorter, for example because it shrank
// while being hashed), instead of the bus error that ends the process otherwise.
std::optional<std::string> digest_mapped(int fd, std::size_t size);

}  // namespace velkin
