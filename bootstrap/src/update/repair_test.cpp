/*
 * Exercises the check and repair of an installed version against a release kept in a temporary
 * folder. Two tests pass plain values to `judge_file` and `unexpected_files`; the others build an
 * `Installed`, which installs a packed release first, then damage files below its root, repair and
 * compare results. Evidence comes from the outcome, the reporter's events, the requests the fake
 * server recorded, and the bytes and inodes on disk. Server misbehaviour is switched on after the
 * installation, since the constructor installs through the same fetchers.
 */
#include "update/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "release/install_layout.hpp"
#include "release/signature.hpp"
#include "support/recording_reporter.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

// Handed to `install` and `repair`; the fetchers below leave their address argument unnamed and
// answer from the release folder on disk.
constexpr std::string_view base = "https://velkin.games";

TEST(RepairCheck, JudgesAnInstalledFileByTheEntryItWasUnpackedFrom) {
  // The two entries differ in name and mode alone, so rows with the same size and checksum but
  // another verdict show the effect of the execute bit.
  const ZipEntryRecord file{.name = "a.txt", .crc32 = 0x1234, .size = 10, .mode = regular_file_mode};
  const ZipEntryRecord program{.name = "run", .crc32 = 0x1234, .size = 10, .mode = executable_file_mode};
  const auto found = [](FoundFile::Kind kind, std::uint64_t size, std::optional<std::uint32_t> crc, bool executable) {
    FoundFile f;
    f.kind = kind;
    f.size = size;
    f.crc32 = crc;
    f.executable = executable;
    return f;
  };
  using Kind = FoundFile::Kind;
  // Holds its entry by reference, so `file` and `program` must outlive the table.
  struct Case {
    const char* what;
    const ZipEntryRecord& entry;
    FoundFile found;
    std::optional<Fault> fault;
  };
  // The rows fix an order of judgement: kind, then size, then checksum, then execute bit. With 4
  // bytes of 10 the answer is Size although there is no checksum; with 10 of 10 and no checksum it
  // is Contents, so an unread file never passes as whole.
  const std::vector<Case> cases = {
      {"whole", file, found(Kind::File, 10, 0x1234, false), std::nullopt},
      {"whole and executable", program, found(Kind::File, 10, 0x1234, true), std::nullopt},
      {"an executable bit more than asked is harmless", file, found(Kind::File, 10, 0x1234, true), std::nullopt},
      {"gone", file, found(Kind::Missing, 0, std::nullopt, false), Fault::Missing},
      {"a folder or link in its place", file, found(Kind::NotAFile, 0, std::nullopt, false), Fault::NotAFile},
      {"not readable", file, found(Kind::Unreadable, 0, std::nullopt, false), Fault::Unreadable},
      {"cut short, its bytes never read", file, found(Kind::File, 4, std::nullopt, false), Fault::Size},
      {"grown", file, found(Kind::File, 11, std::nullopt, false), Fault::Size},
      {"edited in place", file, found(Kind::File, 10, 0x4321, false), Fault::Contents},
      {"the right size and bytes never read", file, found(Kind::File, 10, std::nullopt, false), Fault::Contents},
      {"an executable that may not run", program, found(Kind::File, 10, 0x1234, false), Fault::NotExecutable},
      {"an edited executable says so first", program, found(Kind::File, 10, 0x1, false), Fault::Contents},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_file(c.entry, c.found), c.fault) << c.what;
}

TEST(RepairCheck, UnexpectedFilesAreThoseNoEntryNames) {
  // The doubled slash is deliberate: "scripts//main.lua" has to cover the present
  // "scripts/main.lua", which a comparison of plain strings would report.
  const std::vector<std::string> listed{"fonts/sans.ttf", "scripts//main.lua", "sky/stars.txt"};
  // Unsorted on purpose, as the result must be sorted. "fonts/sans.ttf.bak" merely begins like a
  // listed name, and "sky" is a file here while the listing has it just as the folder of
  // "sky/stars.txt"; both are unexpected.
  const std::vector<std::string> present{"sky/stars.txt", "mods/mine.lua", "fonts/sans.ttf", "scripts/main.lua",
                                         "fonts/sans.ttf.bak", "sky"};
  EXPECT_EQ(unexpected_files(present, listed), (std::vector<std::string>{"fonts/sans.ttf.bak", "mods/mine.lua", "sky"}));
  EXPECT_TRUE(unexpected_files({}, listed).empty());
}

// Repeatable bytes from a linear congruential generator, so a test can compute a file's contents
// again instead of storing them. Unsigned arithmetic wraps, which keeps the sequence well defined.
std::string noise(int seed, std::size_t size) {
  std::string s(size, '\0');
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods. Seed
  // 0 starts from state 1, steps to 0x41C67EA6 and gives 0xC6 as its first byte.
  for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return s;
}

// The client release as our packer packs it, with a few larger files in its content package.
testing::ReleaseSpec packed_release(const std::string& version) {
  auto plan = testing::client_release(version);
  plan.packed = true;
  auto& content = testing::package(plan, "content").entries;
  // The index is also the seed, so sound2.ogg holds `noise(2, 100'000)` and the three files differ
  // from one another. Being neighbours, sound0 and sound2 have sound1 between them, which keeps
  // their damaged spans apart.
  for (int i = 0; i < 3; ++i) content.push_back({fmt::format("sounds/sound{}.ogg", i), noise(i, 100'000)});
  return plan;
}

// Turns each call into one string, so a single vector comparison checks what was reported and in
// which order. It has no lock: a test that repairs on another thread must join it before reading
// `events`.
class RecordingRepairReporter final : public RepairReporter {
 public:
  void waiting() override {
    events.push_back("waiting");
    // Runs on the repairing thread, after the event is recorded, and lets a test act while the
    // repair is still waiting.
    if (on_waiting) on_waiting();
  }
  void release_moved_on(std::string_view installed, std::string_view offered) override {
    events.push_back(fmt::format("moved on {} {}", installed, offered));
  }
  void checking(std::string_view version, const fs::path&) override { events.push_back(fmt::format("checking {}", version)); }
  // The fault is written as its enumerator's number: a file of the wrong size ends in 3, a missing
  // one in 0.
  void found(const Finding& finding) override { events.push_back(fmt::format("found {} {}", finding.path, static_cast<int>(finding.fault))); }
  void not_checked(std::string_view package, std::string_view why) override {
    events.push_back(fmt::format("not checked {}: {}", package, why));
  }
  void not_repaired(std::string_view package, std::string_view why) override {
    events.push_back(fmt::format("not repaired {}: {}", package, why));
  }
  // Drops the reason, so tests depend on the fallback happening and not on its wording.
  void downloading_whole(std::string_view package, std::string_view) override {
    events.push_back(fmt::format("whole {}", package));
  }
  void not_whole(std::string_view why) override { events.push_back(fmt::format("not whole: {}", why)); }

  std::vector<std::string> events;
  std::function<void()> on_waiting;
};

// A player installed from a packed release, and the server it came from, which records what is asked of it
// and can be made to misbehave.
class Installed {
 public:
  // Installs with range requests available and through the fetchers the repair will use. Failures
  // are checked with EXPECT because gtest's ASSERT macros return, which a constructor does not
  // allow.
  Installed() {
    testing::write_release(release_, packed_release("version-1-linux"));
    testing::RecordingReporter reporter;
    InstallOptions options;
    options.fetch_ranges = range_fetcher();
    const auto installed = install(root_, Target::Player, base, manifest_fetcher(), package_fetcher(), reporter,
                                   [](const fs::path&) {}, options);
    EXPECT_TRUE(installed.has_value()) << installed.error().display();
    // Forgets what the installation asked for, so that `requests()` starts with the repair's own.
    clear();
  }

  // Must name the version the constructor installs.
  fs::path folder() const { return root_ / "Versions/version-1-linux"; }
  const fs::path& root() const { return root_; }
  const fs::path& release() const { return release_; }

  // The fetchers capture `this`, so the services must not be used after the machine is gone. A
  // test may change its copy before calling `velkin::repair` itself.
  RepairServices services() {
    RepairServices services;
    services.fetch_manifest = manifest_fetcher();
    services.fetch_package = package_fetcher();
    services.fetch_ranges = range_fetcher();
    // Replaces the default, `ReleaseTrust::embedded()`, so the keys a program carries do not
    // decide these tests; the signature test sets its own.
    services.trust = ReleaseTrust{};
    return services;
  }

  std::expected<RepairOutcome, UpdateError> repair(RecordingRepairReporter& reporter) {
    return velkin::repair(root_, Target::Player, base, services(), reporter);
  }

  // "manifest", "package <name>", "range <name> <bytes>", in order.
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, which lets a test look while a repair runs on another
    // thread.
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::uint64_t range_bytes(std::string_view package) const {
    std::uint64_t bytes = 0;
    for (const auto& request : requests()) {
      // The trailing space ends the package name, so a longer name with the same beginning is not
      // counted. "range content 100" loses its 14-character prefix and adds 100.
      const std::string prefix = fmt::format("range {} ", package);
      if (request.starts_with(prefix)) bytes += std::stoull(request.substr(prefix.size()));
    }
    return bytes;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // The switches are read at each request, so one machine can fail during a first repair and
  // behave during the next.
  bool corrupt_ranges = false;    // range answers are not the archive's bytes
  bool corrupt_packages = false;  // nor are whole downloads
  bool packages_fail = false;     // whole downloads fail
  int ranges_answered = -1;       // after this many ranges, range requests fail; -1: never

 private:
  void record(std::string request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  ManifestFetcher manifest_fetcher() {
    return [this](std::string_view, Target target) -> std::expected<std::string, UpdateError> {
      record("manifest");
      // Read again at each call: once a test writes a newer release into the same folder, the next
      // answer names that one.
      return read_test_file(release_ / channel_name(ReleaseOs::Linux, target) / "manifest.txt");
    };
  }
  PackageFetcher package_fetcher() {
    return [this](std::string_view, std::string_view version, std::string_view package, std::uint64_t,
                  PartialDownload* partial, std::stop_token) -> std::expected<Bytes, UpdateError> {
      // Recorded before any failure, so a refused download counts as a request too.
      record(fmt::format("package {}", package));
      if (packages_fail) return std::unexpected(UpdateError::fetch("the server is down"));
      auto bytes = read_file(release_ / version / fmt::format("{}.zip", package));
      if (!bytes) return std::unexpected(UpdateError::fetch("HTTP 404"));
      // Flipping one bit is sure to change the byte, whatever it was, and leaves the length alone,
      // so the hash has to catch it.
      if (corrupt_packages) bytes->front() ^= 0x20;
      // As the real download resumes: what the partial holds is not fetched again.
      for (const ByteRange& held : partial != nullptr ? partial->held() : std::vector<ByteRange>{}) {
        // Lays the held bytes over the archive's own. Altered bytes kept from an earlier range
        // request therefore spoil a download the server answered correctly, which is why some
        // cases expect a second one.
        EXPECT_TRUE(partial->read(held.begin, std::span(*bytes).subspan(held.begin, held.size())));
      }
      return std::move(*bytes);
    };
  }
  RangeFetcher range_fetcher() {
    return [this](std::string_view, std::string_view version, std::string_view package, std::uint64_t,
                  std::span<const ByteRange> ranges, PartialDownload& partial,
                  std::stop_token) -> std::expected<void, std::string> {
      const std::string bytes = read_test_file(release_ / version / fmt::format("{}.zip", package));
      for (const ByteRange& range : ranges) {
        // Tested before the request is recorded, so `range_bytes` counts answered ranges alone.
        // Starting from 1, the first range is served and brings the count to 0, and the second is
        // refused; -1 passes both tests untouched.
        if (ranges_answered == 0) return std::unexpected(std::string("the connection broke"));
        if (ranges_answered > 0) --ranges_answered;
        record(fmt::format("range {} {}", package, range.size()));
        std::string answer = bytes.substr(range.begin, range.size());
        if (corrupt_ranges) answer.front() ^= 0x20;
        // Each range is kept as soon as it is answered, so those before a broken connection
        // survive in the partial download.
        if (!partial.keep(range.begin, as_bytes(answer))) return std::unexpected(std::string("could not keep"));
      }
      return {};
    };
  }

  // Declared before the two paths because their initialisers use it, and members are initialised
  // in order of declaration.
  TempFolder temp_;
  fs::path release_ = temp_ / "release";
  fs::path root_ = temp_ / "root";
  // Mutable so that the const `requests()` can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Tells whether a file is still the same one: a replacement with equal bytes would pass a
// comparison of contents but normally has another inode. Gives 0 when the path cannot be examined.
std::uint64_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The span of one entry in the archive of a package as the release folder holds it.
std::uint64_t entry_span(const fs::path& archive, std::string_view name) {
  const std::string bytes = read_test_file(archive);
  // The whole archive is passed as its own tail, so the directory at its end is sure to be within
  // the bytes given.
  const auto directory = read_packed_directory(as_bytes(bytes), bytes.size());
  // `std::get` throws if the directory is of another kind, which fails the test instead of
  // yielding a wrong span. A name that is not listed gives 0.
  for (const auto& entry : std::get<PackedDirectory>(*directory).entries) {
    if (entry.name == name) return entry.span();
  }
  return 0;
}

TEST(Repair, FetchesOnlyTheDamagedEntriesAndLeavesEveryOtherFileAsItWas) {
  Installed machine;
  const fs::path content = machine.folder() / "content";
  const std::uint64_t untouched = inode_of(content / "sounds/sound1.ogg");
  // Cuts 100,000 bytes to 10, so the size alone gives the damage away.
  fs::resize_file(content / "sounds/sound0.ogg", 10);
  fs::remove(content / "sounds/sound2.ogg");
  write_test_file(content / "mods/mine.lua", "-- the player's own\n");

  RecordingRepairReporter reporter;
  const auto outcome = machine.repair(reporter);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->whole);
  // The two sounds count; the player's own file is reported but is not damage.
  EXPECT_EQ(outcome->damaged, 2u);
  EXPECT_EQ(outcome->repaired, 2u);
  // "mods" sorts before "sounds", yet comes last here: unexpected files follow the damaged ones.
  EXPECT_EQ(reporter.events,
            (std::vector<std::string>{"checking version-1-linux",
                                      fmt::format("found content/sounds/sound0.ogg {}", static_cast<int>(Fault::Size)),
                                      fmt::format("found content/sounds/sound2.ogg {}", static_cast<int>(Fault::Missing)),
                                      fmt::format("found content/mods/mine.lua {}", static_cast<int>(Fault::Unexpected))}));
  const fs::path archive = machine.release() / "version-1-linux/content.zip";
  const std::uint64_t spans = entry_span(archive, "sounds/sound0.ogg") + entry_span(archive, "sounds/sound2.ogg");
  // Equality, not an upper bound: a single byte fetched beyond the two entries would fail this.
  EXPECT_EQ(machine.range_bytes("content"), spans);
  // Nothing is added for directories, since the installation kept them.
  EXPECT_EQ(outcome->fetched, spans);
  EXPECT_EQ(read_test_file(content / "sounds/sound0.ogg"), noise(0, 100'000));
  EXPECT_EQ(read_test_file(content / "sounds/sound2.ogg"), noise(2, 100'000));
  EXPECT_EQ(inode_of(content / "sounds/sound1.ogg"), untouched);
  EXPECT_EQ(read_test_file(content / "mods/mine.lua"), "-- the player's own\n");
  // The name of the partial data is derived from the text of the package's marker file; a finished
  // repair must not leave it behind.
  EXPECT_FALSE(fs::exists(machine.root() / "Downloads/" / partial_data_name(read_test_file(machine.folder() / ".content.unpacked"))));

  machine.clear();
  RecordingRepairReporter again;
  ASSERT_TRUE(machine.repair(again).has_value());
  // With everything whole again just the manifest is asked for, and the unexpected file causes no
  // download.
  EXPECT_EQ(machine.requests(), std::vector<std::string>{"manifest"});
}

TEST(Repair, WhatCannotBeProvenIsDownloadedWholeAndNeverPlacedUnproven) {
  struct Case {
    const char* what;
    std::function<void(Installed&)> arrange;
    int whole_downloads;
    bool whole;
  };
  const std::vector<Case> cases = {
      // Resumed from the altered bytes, the whole download fails its hash too, and is made again from nothing.
      {"a server that alters its range answers", [](Installed& m) { m.corrupt_ranges = true; }, 2, true},
      // The check goes by it, the rebuild cannot prove it, and the download resumed over its bytes fails too.
      {"a directory kept wrong",
       [](Installed& m) {
         std::string kept = read_test_file(m.folder() / ".content.directory");
         // Changes one letter and no length, so the directory can still be read. It now lists
         // "Sounds/sound1.ogg", a path at which nothing was installed.
         kept[kept.find("sounds/sound1.ogg")] = 'S';
         write_test_file(m.folder() / ".content.directory", kept);
       },
       2, true},
      {"a server that alters everything",
       [](Installed& m) {
         // With no honest source left, the count of 2 also shows that the repair gives up after
         // its second download.
         m.corrupt_ranges = true;
         m.corrupt_packages = true;
       },
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, so neither switches nor partial downloads carry over.
    Installed machine;
    const fs::path stone = machine.folder() / "content/textures/stone.tex";
    // The same 5000 bytes in length as the original, which is all 's', so only the checksum can
    // tell them apart.
    write_test_file(stone, std::string(5000, 'x'));
    const std::uint64_t untouched = inode_of(machine.folder() / "content/sounds/sound2.ogg");
    // Comes after the installation, which needs honest answers to succeed.
    c.arrange(machine);
    RecordingRepairReporter reporter;
    const auto outcome = machine.repair(reporter);
    // A package that cannot be brought back is no error of the repair: the outcome has a value
    // even in the last case.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->whole, c.whole);
    EXPECT_THAT(reporter.events, ::testing::Contains("whole content"));
    EXPECT_EQ(std::ranges::count(machine.requests(), "package content"), c.whole_downloads);
    if (c.whole) {
      EXPECT_EQ(read_test_file(stone), std::string(5000, 's'));
      const std::string archive = read_test_file(machine.release() / "version-1-linux/content.zip");
      const std::string kept = read_test_file(machine.folder() / ".content.directory");
      // An archive ends with its directory, so the kept copy must equal that tail; this also shows
      // that the misspelt one was replaced.
      EXPECT_TRUE(archive.ends_with(kept)) << "the proven directory is kept";
    } else {
      EXPECT_EQ(read_test_file(stone), std::string(5000, 'x')) << "nothing unproven is placed";
      EXPECT_EQ(inode_of(machine.folder() / "content/sounds/sound2.ogg"), untouched);
      EXPECT_THAT(reporter.events, ::testing::Contains("not repaired content: content did not match its hash"));
    }
  }
}

// The fetched bytes stay in the partial download: the next repair asks only for the rest.
TEST(Repair, ARepairCutOffLosesNothingItFetched) {
  Installed machine;
  const fs::path content = machine.folder() / "content";
  fs::remove(content / "sounds/sound0.ogg");
  fs::remove(content / "sounds/sound2.ogg");
  machine.ranges_answered = 1;
  // Without this the fallback to a whole download would complete the repair and hide the
  // interruption.
  machine.packages_fail = true;
  RecordingRepairReporter cut;
  const auto first = machine.repair(cut);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->whole);
  // One entry did arrive in full, but the archive could not be proven without the other, so
  // nothing was placed.
  EXPECT_EQ(first->repaired, 0u);
  EXPECT_FALSE(fs::exists(content / "sounds/sound0.ogg"));
  const fs::path archive = machine.release() / "version-1-linux/content.zip";
  EXPECT_EQ(machine.range_bytes("content"), entry_span(archive, "sounds/sound0.ogg"));

  machine.clear();
  machine.ranges_answered = -1;
  machine.packages_fail = false;
  RecordingRepairReporter again;
  const auto second = machine.repair(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->whole);
  EXPECT_EQ(second->repaired, 2u);
  // The first sound comes from the partial download, so both are repaired while one span is
  // fetched.
  EXPECT_EQ(machine.range_bytes("content"), entry_span(archive, "sounds/sound2.ogg"));
  EXPECT_EQ(read_test_file(content / "sounds/sound0.ogg"), noise(0, 100'000));
  EXPECT_EQ(read_test_file(content / "sounds/sound2.ogg"), noise(2, 100'000));
}

// Directories are fetched for a version installed before they were kept, and kept once they are proven.
TEST(Repair, AVersionWithoutKeptDirectoriesHasThemFetchedAndKept) {
  Installed machine;
  std::map<std::string, std::string> kept;
  for (const char* package : {"bootstrapper", "client", "content", "platformcontent", "shaders"}) {
    const fs::path path = package_directory_path(machine.folder(), package);
    // The bytes are saved before the file is removed, to compare with what the repair keeps in its
    // place.
    kept[package] = read_test_file(path);
    fs::remove(path);
  }
  write_test_file(machine.folder() / "content/textures/stone.tex", std::string(5000, 'x'));
  RecordingRepairReporter reporter;
  const auto outcome = machine.repair(reporter);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->whole);
  // The removed directories do not count as damaged files; the altered texture does.
  EXPECT_EQ(outcome->repaired, 1u);
  EXPECT_EQ(read_test_file(machine.folder() / "content/textures/stone.tex"), std::string(5000, 's'));
  for (const auto& [package, directory] : kept) {
    EXPECT_EQ(read_test_file(package_directory_path(machine.folder(), package)), directory) << package;
  }
  // Fetching directories must not leave partial downloads behind either.
  EXPECT_TRUE(!fs::exists(machine.root() / "Downloads") || fs::is_empty(machine.root() / "Downloads"));
}

TEST(Repair, WaitsForALaunchThatHoldsTheLockAndTrustsTheManifestAsAnInstallDoes) {
  Installed machine;
  // `flock` belongs to the open file description, so this separate open conflicts with the
  // repair's even within one process.
  const UniqueFd other(::open((machine.root() / "install.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  RecordingRepairReporter reporter;
  std::promise<void> waiting;
  // `set_value` throws when called twice, so the wait may be reported just once.
  reporter.on_waiting = [&] { waiting.set_value(); };
  // A starting error, so a thread that never stored its result would fail the check below.
  std::expected<RepairOutcome, UpdateError> outcome = std::unexpected(UpdateError::io("not run"));
  std::thread repairing([&] { outcome = machine.repair(reporter); });
  waiting.get_future().wait();
  // The lock is still held here, so not even the manifest may have been requested.
  EXPECT_TRUE(machine.requests().empty());
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  // Must come before `outcome` and `reporter` are read, as neither is guarded by a lock.
  repairing.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(reporter.events.front(), "waiting");

  // A program with release keys refuses a manifest whose signature does not hold, before anything is checked.
  std::array<std::uint8_t, 32> seed;
  // A fixed seed gives the same key on each run. Only its public half is used, because nothing is
  // signed here.
  seed.fill(7);
  const std::vector<PublicKey> keys{SigningKey::from_seed(seed)->public_key()};
  RepairServices services = machine.services();
  // The signature source answers without an error but with no signature, and the clock is fixed,
  // so the verdict does not depend on the day of the run.
  services.trust = ReleaseTrust{keys,
                                [](std::string_view, Target) -> std::expected<std::optional<std::string>, UpdateError> {
                                  return std::nullopt;
                                },
                                [] { return *parse_signing_time("2026-12-20T00:00:00Z"); }};
  machine.clear();
  RecordingRepairReporter refused;
  EXPECT_EQ(velkin::repair(machine.root(), Target::Player, base, services, refused),
            std::unexpected(UpdateError::signature("the manifest is not signed")));
  EXPECT_EQ(machine.requests(), std::vector<std::string>{"manifest"});
  // Not even "checking" was reported, so the refusal came before any file was looked at.
  EXPECT_TRUE(refused.events.empty());
}

TEST(Repair, ARepairOfTheInstalledVersionNeverInstallsTheOneTheServerMovedOnTo) {
  Installed machine;
  // Goes into the same release folder: the manifest now names version 2, while the archives of
  // version 1 stay available for the repair.
  testing::write_release(machine.release(), packed_release("version-2-linux"));
  fs::remove(machine.folder() / "content/fonts/sans.ttf");
  RecordingRepairReporter reporter;
  const auto outcome = machine.repair(reporter);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->whole);
  EXPECT_EQ(outcome->version, "version-1-linux");
  EXPECT_EQ(reporter.events.front(), "moved on version-1-linux version-2-linux");
  EXPECT_EQ(read_test_file(machine.folder() / "content/fonts/sans.ttf"), "font");
  EXPECT_FALSE(fs::exists(machine.root() / "Versions/version-2-linux"));

  // Nothing complete for the channel: nothing is asked of the server.
  fs::remove(channel_copy_path(machine.folder(), Target::Player));
  // The version's files are still in place, but without its channel copy the folder no longer
  // counts as complete for this channel.
  machine.clear();
  RecordingRepairReporter none;
  const auto nothing = machine.repair(none);
  ASSERT_TRUE(nothing.has_value());
  // Having nothing to repair is an ordinary outcome, told by `installed`, and not an error.
  EXPECT_FALSE(nothing->installed);
  EXPECT_TRUE(machine.requests().empty());
}

}  // namespace
}  // namespace velkin
