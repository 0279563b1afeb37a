#pragma once
// The pack mode: turns a folder of client executables and a folder of assets into the package archives
// and manifests of one operating-system family's three channels.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/byte_buffer.hpp"
#include "release/channels.hpp"
#include "release/manifest.hpp"
#include "tools/signing.hpp"
#include "tools/zip_writer.hpp"

namespace velkin {

// What the pack mode packs and where, as the command line gives it.
struct PackValues {
  ReleaseOs family = ReleaseOs::Windows;
  std::string version = "version-local";
  std::filesystem::path binaries;  // "builds/linux" or "builds/win" unless given
  std::filesystem::path assets = "assets";
  std::filesystem::path release = "builds/deploy";
  SigningValues signing;  // with a key: each channel's manifest is signed once it is written

  friend bool operator==(const PackValues&, const PackValues&) = default;
};

struct PackError {
  // Refused: an input that would make a release no install accepts (a file that is not a regular file,
  // a name installs refuse, a version no manifest reader accepts); its text says which and why.
  enum class Kind : std::uint8_t { Io, Missing, Archive, Refused };

  Kind kind;
  std::string text;  // Io: the system's description; Missing: the path; Archive: the writer's description

  // What the driver prints after the channel name: Missing reads "{path} is not there".
  std::string display() const;

  static PackError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PackError missing(const std::filesystem::path& path) { return {Kind::Missing, path.string()}; }
  static PackError archive(std::string text) { return {Kind::Archive, std::move(text)}; }
  static PackError refused(std::string text) { return {Kind::Refused, std::move(text)}; }

  friend bool operator==(const PackError&, const PackError&) = default;
};

struct PackOutcome {
  Manifest manifest;
  std::filesystem::path version_folder;  // RELEASE/VERSION (the channel version)
  std::filesystem::path channel_folder;  // RELEASE/CHANNEL
};

// One entry holding the file's bytes. Fails with Missing unless the source is a regular file (links followed).
std::expected<ByteBuffer, PackError> zip_single_file(const std::filesystem::path& source, std::string_view entry_name,
                                                     std::uint32_t mode = regular_file_mode);

// Every file below the root, named by its path relative to the root. Entry order: the root's files in
// listing order, then depth-first, the most recently found folder first. Symbolic links are followed;
// a link that leads back into a folder on its own path fails with Io instead of recursing forever.
// Only regular files are packed: anything else (a FIFO, a device) fails with Refused before it is opened,
// as does a file whose entry name installs would refuse.
std::expected<ByteBuffer, PackError> zip_folder(const std::filesystem::path& root);

// Packages written during one run of the pack mode, by the path of their archive. The channels of one
// family share their version folder and most packages; a package already written there in this run has
// the same bytes (same inputs, deterministic archives), so later channels take its manifest entry
// instead of building and writing it again.
class PackedPackages {
 public:
  const ManifestEntry* find(const std::filesystem::path& archive) const;
  void remember(const std::filesystem::path& archive, ManifestEntry entry);

 private:
  std::map<std::filesystem::path, ManifestEntry> entries_;
};

// Packs one channel into RELEASE/VERSION' and writes RELEASE/CHANNEL/manifest.txt. `packed` may be null.
// A version whose manifests no reader would accept fails with Refused before anything is written.
std::expected<PackOutcome, PackError> pack_channel(Target target, const PackValues& values, PackedPackages* packed = nullptr);

// The "--pack" mode: Player, Studio, Server of the chosen family; a line per channel, and one per signature
// when signing (a key that does not read stops the mode before anything is packed). Returns the exit status.
int run_pack_mode(const PackValues& values, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velkin
