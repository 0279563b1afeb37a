/*
 * Takes a package from one version to the next in a temporary folder, with the second archive in
 * memory standing in for the server. Upgrade installs the first archive and plans the second in
 * its constructor; a test then calls fetch, rebuild and place_package in that order, spoiling
 * something in between where it expects a failure. A plain unpack of the second archive is the
 * measure of a right result.
 */
#include "update/differential.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "release/manifest.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"
#include "update/unpack.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::ZipEntry;
using testing::read_test_file;
using testing::write_test_file;

// Text that compresses, differently at each level.
std::string script(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "local v" + std::to_string(i * 7 % 1000) + " = load(\"asset" + std::to_string(i) + ".tex\")\n";
  return text;
}

// Hardly compressible bytes fixed by seed and size, so both versions can hold the same file and it
// weighs in the archive.
std::string noise(int seed, std::size_t size) {
  std::string s(size, '\0');
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return s;
}

const std::vector<ZipEntry> version_1 = {
    {"fonts/sans.ttf", noise(1, 100'000)},
    {"textures/stone.tex", std::string(50'000, 's')},
    {"textures/grass.tex", noise(2, 80'000)},
    {"scripts/old.lua", "print('renamed')\n"},
    {"scripts/main.lua", script(2000)},
    {"bin/tool", "#!/bin/sh\n", 0100755},
};
// The plan has to fetch the second and the last entry; scripts/new.lua matches the older
// scripts/old.lua by contents, mode included.
const std::vector<ZipEntry> version_2 = {
    {"fonts/sans.ttf", noise(1, 100'000)},            // unchanged
    {"textures/stone.tex", std::string(60'000, 't')},  // changed
    {"textures/grass.tex", noise(2, 80'000)},          // unchanged
    {"scripts/new.lua", "print('renamed')\n"},          // renamed
    {"scripts/main.lua", script(2000)},                // unchanged
    {"bin/tool", "#!/bin/sh\n", 0100755},              // unchanged, executable
    {"sky/new.tex", noise(3, 20'000)},                 // new
};

// Version 1 installed from its archive, and what version 2 looks like from its tail and the older directory.
struct Upgrade {
  Upgrade() {
    old_archive_ = testing::make_packed_zip(version_1);
    archive_ = testing::make_packed_zip(version_2);
    EXPECT_TRUE(unpack_package(old_archive_, temp_ / "old"));
    installed_.version_folder = temp_ / "old";
    installed_.directory = std::get<PackedDirectory>(*read_packed_directory(old_archive_, old_archive_.size()));
    fresh_ = std::get<PackedDirectory>(*read_packed_directory(archive_, archive_.size()));
    // Held bytes start at the directory, so the plan leaves the tail out and fetch keeps it
    // separately.
    plan_ = plan_differential(fresh_, fresh_.directory_offset, installed_.directory, {.merge_gap = 0});
    partial_ = std::move(*PartialDownload::open(temp_ / "Downloads", package_digest(archive_), archive_.size()));
  }

  // What the server would send: the tail and the planned ranges.
  void fetch() {
    ASSERT_TRUE(partial_->keep(fresh_.directory_offset, ByteView(archive_).subspan(fresh_.directory_offset)));
    for (const ByteRange& range : plan_.fetch) {
      ASSERT_TRUE(partial_->keep(range.begin, ByteView(archive_).subspan(range.begin, range.size())));
    }
  }

  std::expected<RebuiltPackage, std::string> rebuild(const RebuildSettings& settings = {}) {
    // Nothing ends the waiting early here, so fetch must have run first or the rebuild would wait
    // without end.
    return rebuild_package(fresh_, plan_, installed_, *partial_, package_digest(archive_), settings, [] { return false; });
  }

  TempFolder temp_;  // first: the rest lives inside it
  Bytes old_archive_;
  Bytes archive_;
  InstalledPackage installed_;
  PackedDirectory fresh_;
  DifferentialPlan plan_;
  std::unique_ptr<PartialDownload> partial_;
};

std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders and permission bits do not show in the map, so a file's mode needs a check of its
    // own.
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_test_file(entry.path());
  }
  return files;
}

TEST(Differential, RebuildsTheNewArchiveAndPlacesItWithoutCopyingWhatDidNotChange) {
  Upgrade u;
  // To fetch are 60,000 equal bytes that shrink to little and 20,000 bytes of noise, while the
  // whole archive holds 200,000 bytes of noise.
  EXPECT_LT(u.plan_.fetch_bytes, u.archive_.size() / 2);
  u.fetch();
  const auto rebuilt = u.rebuild({.threads = 2});
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  const fs::path& temp = u.temp_.path();
  ASSERT_TRUE(place_package(u.fresh_, u.plan_, *rebuilt, u.installed_, *u.partial_, temp / "new"));

  ASSERT_TRUE(unpack_package(u.archive_, temp / "whole"));
  EXPECT_EQ(files_below(temp / "new"), files_below(temp / "whole"));
  // The comparison is by device and inode, so a copy with equal bytes would fail here.
  EXPECT_TRUE(fs::equivalent(temp / "new/fonts/sans.ttf", temp / "old/fonts/sans.ttf")) << "linked, not copied";
  EXPECT_TRUE(fs::equivalent(temp / "new/scripts/new.lua", temp / "old/scripts/old.lua"));
  EXPECT_FALSE(fs::equivalent(temp / "new/textures/stone.tex", temp / "old/textures/stone.tex"));
  EXPECT_EQ(read_test_file(temp / "old/textures/stone.tex"), std::string(50'000, 's')) << "the older version stays whole";
  EXPECT_EQ(fs::status(temp / "new/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(Differential, AnythingThatDoesNotReproduceTheDigestFails) {
  struct Case {
    const char* what;
    std::function<void(Upgrade&)> spoil;
    RebuildSettings settings;
  };
  // The file modified in place keeps its size of 100,000 bytes, so the CRC-32 has to catch it.
  // Level 1 leaves the installed files right and changes just what is compressed from them. The
  // altered byte lies in the range of stone.tex, the first one fetched.
  const std::vector<Case> cases = {
      {"a file modified in place", [](Upgrade& u) { write_test_file(u.temp_ / "old/fonts/sans.ttf", noise(9, 100'000)); }, {}},
      {"a file cut short", [](Upgrade& u) { fs::resize_file(u.temp_ / "old/textures/grass.tex", 10); }, {}},
      {"a file deleted", [](Upgrade& u) { fs::remove(u.temp_ / "old/scripts/old.lua"); }, {}},
      {"a link in a file's place",
       [](Upgrade& u) {
         // The link leads to the original bytes, so size and CRC-32 would match; it has to be
         // refused for not being a regular file.
         fs::rename(u.temp_ / "old/fonts/sans.ttf", u.temp_ / "elsewhere");
         fs::create_symlink(u.temp_ / "elsewhere", u.temp_ / "old/fonts/sans.ttf");
       },
       {}},
      {"a folder in a file's place",
       [](Upgrade& u) {
         fs::remove(u.temp_ / "old/bin/tool");
         fs::create_directory(u.temp_ / "old/bin/tool");
       },
       {}},
      {"a compressor that drifted", [](Upgrade&) {}, {.compression_level = 1, .threads = 0}},
      {"fetched bytes altered", [](Upgrade& u) { ASSERT_TRUE(u.partial_->keep(u.plan_.fetch[0].begin + 40, as_bytes("!"))); }, {}},
  };
  for (const Case& c : cases) {
    // A new Upgrade per case keeps one spoiling from reaching the next. The fetch precedes it
    // because the last case overwrites a byte already kept.
    Upgrade u;
    u.fetch();
    c.spoil(u);
    EXPECT_FALSE(u.rebuild(c.settings).has_value()) << c.what;
  }
}

TEST(Differential, WaitsForFetchedBytesAndGivesUpWhenTheFetchEnds) {
  // The callback answers no three times and yes from the fourth call on. The first entry,
  // sans.ttf, comes from its installed file; stone.tex after it needs fetched bytes.
  Upgrade u;
  // Nothing fetched: the rebuild waits for the first changed entry until told to stop.
  const auto rebuilt = rebuild_package(u.fresh_, u.plan_, u.installed_, *u.partial_, package_digest(u.archive_), {},
                                       [calls = 0]() mutable { return ++calls > 3; });
  EXPECT_FALSE(rebuilt.has_value());
  u.fetch();
  EXPECT_FALSE(rebuild_package(u.fresh_, u.plan_, u.installed_, *u.partial_, package_digest(u.archive_).substr(0, 8),
                               {}, [] { return true; })
                   .has_value())
      << "a digest prefix cannot prove the rebuild";
}

TEST(Differential, PlacingRefusesAFileThatChangedAfterTheRebuild) {
  Upgrade u;
  u.fetch();
  const auto rebuilt = u.rebuild();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  const fs::path& temp = u.temp_.path();
  // The swap must follow the rebuild, which noted the device, inode, size and modification time of
  // the file it read. Name, size and contents are the same again, so that note is what tells the
  // two files apart.
  fs::remove(temp / "old/textures/grass.tex");
  write_test_file(temp / "old/textures/grass.tex", noise(2, 80'000));  // same bytes, another file
  EXPECT_FALSE(place_package(u.fresh_, u.plan_, *rebuilt, u.installed_, *u.partial_, temp / "new").has_value());
}

}  // namespace
}  // namespace velkin
