#pragma once
// Repairing an installed version in place. Every file of the target's packages is checked against the
// directory kept beside its package (size and CRC-32, and the execute bit of executables); the damaged
// ones come back by fetching only their entries of the version's own archives. It is a differential
// install of the version over itself, with the same guarantees: the archive is rebuilt from the fetched
// bytes and the intact files and must prove the manifest's digest before anything is placed, a package
// that cannot is downloaded whole instead, once, and fetched bytes are kept in the partial downloads as
// they arrive, so a repair that is cut off loses nothing. Files that no directory lists are reported and
// left alone: they may be the player's own.
//
//   lock      ROOT/install.lock, as an install takes it (and waits for it)
//   version   the channel's complete version folder: the one the server's manifest names when that one is
//             complete here, else the one completed last. Its channel copy is the manifest repaired to;
//             the server's manifest is only fetched (and trusted as an install trusts it) to see whether a
//             launch would upgrade, which the repair says and does not do
//   check     each package's kept directory against its files; a version installed before directories
//             were kept has each directory fetched by a range, and kept once it is proven
//   repair    each damaged package: its damaged entries fetched, the archive rebuilt and proven, the
//             fetched entries unpacked in place; files that were whole stay the very files they were

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "release/channels.hpp"
#include "release/zip_format.hpp"
#include "update/differential.hpp"
#include "update/error.hpp"
#include "update/install.hpp"
#include "update/release_trust.hpp"

namespace velkin {

// What is wrong with one installed file.
enum class Fault : std::uint8_t {
  Missing,
  NotAFile,       // a folder, a link, a device, or a file where a folder of its path belongs
  Unreadable,     // there, but reading it failed
  Size,           // another size than its entry's
  Contents,       // the right size, other bytes (CRC-32)
  NotExecutable,  // an executable entry whose file its owner may not run
  Unexpected,     // in a package's folder, and in no directory of that folder
};

// What stands at the path of a package entry, as the check found it.
struct FoundFile {
  enum class Kind : std::uint8_t { Missing, NotAFile, Unreadable, File };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc32;  // of its bytes, read only when the size is the entry's
  bool executable = false;             // its owner may run it
};

// The fault of an installed file against the entry it was unpacked from; nothing when it is whole. Pure.
std::optional<Fault> judge_file(const ZipEntryRecord& entry, const FoundFile& found) noexcept;

// The files present below a package folder (names relative to it) that none of the `listed` entry names
// stands for, sorted. Entry names are compared by their parts, so "a//b" lists "a/b". Pure.
std::vector<std::string> unexpected_files(std::span<const std::string> present, std::span<const std::string> listed);

struct Finding {
  std::string path;  // relative to the version folder, parts joined by "/"
  Fault fault = Fault::Missing;
  std::uint64_t size = 0;           // Size: what the file holds
  std::uint64_t expected_size = 0;  // Size: what its entry holds
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Where a repair reports what it finds and does; called on the thread that runs `repair`.
class RepairReporter {
 public:
  virtual ~RepairReporter() = default;
  // Another launch holds the install lock; the repair waits for it.
  virtual void waiting() = 0;
  // The server's manifest names another version than the one installed, which is the one repaired.
  virtual void release_moved_on(std::string_view installed, std::string_view offered) = 0;
  virtual void checking(std::string_view version, const std::filesystem::path& root) = 0;
  // One damaged, missing or unexpected file, in package order, unexpected files last.
  virtual void found(const Finding& finding) = 0;
  // A package that could not be checked, or whose damaged files could not be brought back; its files
  // stay as they are.
  virtual void not_checked(std::string_view package, std::string_view why) = 0;
  virtual void not_repaired(std::string_view package, std::string_view why) = 0;
  // A damaged package that comes by a whole download, and why not by its damaged entries alone.
  virtual void downloading_whole(std::string_view package, std::string_view why) = 0;
  // The client or the content it cannot start without is missing after all.
  virtual void not_whole(std::string_view why) = 0;
};

// What a repair talks to; the program's own talk to the release server.
struct RepairServices {
  ManifestFetcher fetch_manifest;
  PackageFetcher fetch_package;
  RangeFetcher fetch_ranges;  // empty: damaged packages come whole
  RebuildSettings rebuild;
  ReleaseTrust trust = ReleaseTrust::embedded();
};

struct RepairOutcome {
  bool installed = false;  // false: the channel has no complete version below the root, and nothing was done
  std::string version;     // the version repaired
  std::uint64_t damaged = 0;   // files found damaged or missing
  std::uint64_t repaired = 0;  // of those, the ones brought back
  std::uint64_t fetched = 0;   // package bytes fetched: directories, entries, whole archives
  // Every package checked, nothing left damaged, and the client with its content in place.
  bool whole = false;
};

// Checks and repairs the complete installation of the target's channel below `root`, which must exist.
// Fails only when the server's manifest cannot be fetched or may not be used (the error an install would
// give); whatever goes wrong with one package is reported and the others are still repaired.
std::expected<RepairOutcome, UpdateError> repair(const std::filesystem::path& root, Target target,
                                                 std::string_view base_url, const RepairServices& services,
                                                 RepairReporter& reporter);

}  // namespace velkin
