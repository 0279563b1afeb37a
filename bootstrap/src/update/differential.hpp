#pragma once
// A changed package rebuilt from the bytes fetched of it and the files an older version installed, checked
// against the manifest's digest before anything is written, and put in place without copying what did
// not change. Every failure here says why in a short text; the installer then downloads the package whole.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "release/manifest.hpp"
#include "release/zip_format.hpp"
#include "update/differential_plan.hpp"
#include "update/partial_download.hpp"

namespace velkin {

// A package as an older version installed it.
struct InstalledPackage {
  std::filesystem::path version_folder;
  std::string folder;          // the package's folder inside it, as the manifest names it; empty for the top
  PackedDirectory directory;   // the directory kept beside it
};

// The directory kept beside a package that `version_folder` installed: its bytes as kept (the archive's
// last bytes, from its central directory on) and what they say. Nothing when the file is missing, is not a
// regular file, does not read back as a directory our packer writes, or describes an archive of another
// size than `archive_size`.
struct KeptDirectory {
  Bytes tail;
  PackedDirectory directory;
};
std::optional<KeptDirectory> read_kept_package_directory(const std::filesystem::path& version_folder,
                                                        std::string_view package, std::uint64_t archive_size);

// The package that `entry` names as an older complete version installed it: the version lists a package of
// that name and folder in a completed channel, its marker says that very package was unpacked, and the
// directory kept beside it reads back whole. Nothing when no older version qualifies.
std::optional<InstalledPackage> find_installed_package(const std::filesystem::path& root, std::string_view version,
                                                       const ManifestEntry& entry);

// Fetches ranges of the new archive into its partial; a failure says why.
using ArchiveRangeFetch = std::function<std::expected<void, std::string>(std::span<const ByteRange> ranges)>;

// An archive's directory read from its tail, and where that tail begins.
struct FetchedDirectory {
  PackedDirectory directory;
  std::uint64_t tail_from = 0;
};

// Reads the directory of an archive of `archive_size` bytes from its tail, fetched into the partial by one
// range of about `tail_guess` bytes, and by a second when the directory turned out larger. Bytes the
// partial holds already are not fetched again. The directory is the server's word until a rebuild proves
// the archive's digest.
std::expected<FetchedDirectory, std::string> fetch_archive_directory(std::uint64_t archive_size, std::uint64_t tail_guess,
                                                                    PartialDownload& partial,
                                                                    const ArchiveRangeFetch& fetch);

// A differential download ready to run: the new archive's directory and what to fetch of it.
struct DifferentialStart {
  PackedDirectory fresh;
  DifferentialPlan plan;
  std::uint64_t tail_from = 0;  // the tail fetched to read the directory begins here
};

// Reads the new archive's directory from its tail (fetched by one range, sized from the older directory
// but at least `at_least` bytes, and a second when the directory turned out larger) and plans the rest
// against the older directory. Bytes the partial holds already are not fetched again.
std::expected<DifferentialStart, std::string> start_differential(const InstalledPackage& installed,
                                                                 std::uint64_t archive_size, PartialDownload& partial,
                                                                 const ArchiveRangeFetch& fetch,
                                                                 std::uint64_t at_least = 0);

// An installed file as the rebuild read it. Placing the package links that file only while it is still the
// same file, unchanged since.
struct ReadFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};

struct RebuiltPackage {
  std::vector<std::optional<ReadFile>> read;  // per entry of the new directory: those taken from the older version
};

struct RebuildSettings {
  int compression_level = package_compression_level;  // another level stands for a compressor that drifted
  unsigned threads = 0;                               // compressing at once; 0: one per processor
};

// Streams the new archive, in order, through BLAKE3: the local headers written from the directory, the
// entries taken from the older version compressed again from their installed files (each read confined
// to the package's folder, a regular file, checked for size and CRC-32 first and for its compressed size
// after), everything else read from the partial as it arrives. The archive is never held whole. Succeeds
// only when the digest is `digest` in full; `abandon` ends the waiting for fetched bytes early, and
// `worth_going_on`, asked after each such entry with the uncompressed bytes compressed again so far and the
// time spent so far waiting for fetched bytes, ends the rebuild when it says no (a fast link that brings the
// rest sooner than it can be rebuilt).
using RebuildWeigher = std::function<bool(std::uint64_t reproduced, std::chrono::steady_clock::duration waited)>;
std::expected<RebuiltPackage, std::string> rebuild_package(
    const PackedDirectory& fresh, const DifferentialPlan& plan, const InstalledPackage& installed,
    const PartialDownload& partial, std::string_view digest, const RebuildSettings& settings,
    const std::function<bool()>& abandon,
    const RebuildWeigher& worth_going_on = [](std::uint64_t, std::chrono::steady_clock::duration) { return true; });

// Puts a rebuilt package below `destination`: the fetched entries unpacked from the partial and checked as
// every unpack checks them, the others entered as links to the very files the rebuild read. An entry whose
// file is already that very file (a repair places a package into the folder it reads from) stays as it is.
std::expected<void, std::string> place_package(const PackedDirectory& fresh, const DifferentialPlan& plan,
                                               const RebuiltPackage& rebuilt, const InstalledPackage& installed,
                                               const PartialDownload& partial, const std::filesystem::path& destination);

}  // namespace velkin
