#pragma once
// The channel manifest: one version line, then one line per package (name, folder, size, hash).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "base/bytes.hpp"

namespace velkin {

struct ManifestEntry {
  std::string name;
  std::string folder;  // empty: the version folder itself (written ".")
  std::uint64_t size = 0;
  std::string hash;  // 64 lower-case hex digits, or "-" for no digest

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::string version;
  std::vector<ManifestEntry> entries;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ManifestError {
  enum class Kind : std::uint8_t { Empty, NoVersion, BadLine, BadName };

  Kind kind;
  std::uint64_t line = 0;  // BadLine
  std::string token;       // BadName

  std::string message() const;

  static ManifestError empty() { return {Kind::Empty, 0, {}}; }
  static ManifestError no_version() { return {Kind::NoVersion, 0, {}}; }
  static ManifestError bad_line(std::uint64_t number) { return {Kind::BadLine, number, {}}; }
  static ManifestError bad_name(std::string_view token) { return {Kind::BadName, 0, std::string(token)}; }

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// The most a manifest from a server may be. A real release lists a few dozen packages in a few kilobytes;
// parsed, a manifest takes about fifteen times its text, which a server must not be able to inflate at will.
inline constexpr std::size_t manifest_size_limit = std::size_t{1} << 20;
inline constexpr std::size_t manifest_entry_limit = 10'000;

// Why the text may not be parsed as a server's manifest (larger than manifest_size_limit bytes, or more
// than manifest_entry_limit package lines), or nullopt when it may. Counts lines without parsing them.
std::optional<std::string> manifest_beyond_limits(std::string_view text);

// Parses UTF-8 manifest text. Every malformed input ends in one ManifestError; nothing partial is returned.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

// The canonical written form: "{version}\n" then "{name} {folder or .} {size} {hash}\n" per entry.
std::string render_manifest(const Manifest& manifest);

// BLAKE3 of the bytes as 64 lower-case hexadecimal digits.
std::string package_digest(ByteView bytes);

// The same digest over bytes that arrive in pieces.
class PackageHasher {
 public:
  PackageHasher() { blake3_hasher_init(&state_); }
  void update(const void* data, std::size_t size) { blake3_hasher_update(&state_, data, size); }
  // The digest of everything so far, as package_digest writes it.
  std::string finish() const;

 private:
  blake3_hasher state_;
};

ManifestEntry make_entry(std::string_view name, std::string_view folder, ByteView package);

// The installer's lenient test: "-" or empty accepts anything, otherwise the digest must begin with the hash.
bool hash_accepts(std::string_view entry_hash, std::string_view digest) noexcept;

// 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_package_name(std::string_view token) noexcept;

}  // namespace velkin
