#pragma once
// Package archives and whole release folders made at test time, laid out as the release server
// publishes them, so that in-process fakes, nginx and benchmarks can all serve the same folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "release/manifest.hpp"

namespace velkin::testing {

struct ZipEntry {
  std::string name;  // as stored; a name ending in "/" is a folder entry
  std::string contents;
  std::uint32_t mode = 0100644;  // Unix mode put in the external attributes; 0 records none
  bool deflate = true;           // false: stored
};

// A ZIP archive written by libzip in memory. Time stamps are fixed, so equal entries give equal bytes
// (and equal manifest hashes). Throws std::runtime_error if libzip refuses.
Bytes make_zip(std::span<const ZipEntry> entries);

// The same entries as our packer writes them (tools/zip_writer): Deflate only, no folder entries (a name
// ending in "/" is skipped) and the packer's fixed fields. Throws std::runtime_error if the writer refuses.
Bytes make_packed_zip(std::span<const ZipEntry> entries);

struct PackageSpec {
  std::string name;
  std::string folder;  // empty for executable packages
  std::vector<ZipEntry> entries;
};

struct ReleaseSpec {
  std::string version;
  std::vector<PackageSpec> packages;
  // Channel name and the packages its manifest lists, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> channels;
  // Archives as our packer writes them (make_packed_zip) rather than as libzip does (make_zip).
  bool packed = false;
};

// Writes release/VERSION/NAME.zip for every package, release/CHANNEL/manifest.txt for every channel and
// release/VERSION/manifest.txt (the last channel's). Returns the manifests by channel name.
std::map<std::string, Manifest> write_release(const std::filesystem::path& release, const ReleaseSpec& plan);

// A complete player and studio release (LinuxPlayer64, LinuxStudio64) of `version`. The asset packages
// are the same for every version; the executables' contents carry `build`, so two builds differ only in
// their executable packages.
ReleaseSpec client_release(const std::string& version, const std::string& build = "build-1");

// The package of that name in the plan; throws if there is none.
PackageSpec& package(ReleaseSpec& plan, const std::string& name);

}  // namespace velkin::testing
