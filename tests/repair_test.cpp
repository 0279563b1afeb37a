// --repair of the built program against nginx, after a launch of it installed a release packed as our
// packer packs it: what each kind of damage costs on the wire (counted in nginx's log), that every file
// that was whole stays the very file it was, what is left alone, and a server whose release moved on.
// One nginx serves the whole suite; each installation gets a release folder and a path of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/byte_range.hpp"
#include "release/zip_format.hpp"
#include "support/launch_sandbox.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

// Installs a packed release with a normal launch, damages the installation on disk, runs --repair
// and compares the requests in nginx's log with the byte ranges computed from the archives
// themselves. RepairAgainstNginx holds one server for the suite and hands out an Installation per
// call, which pairs a release folder and its own path on the server with a sandbox. The path lets
// each installation find its own lines in the shared log, and a running count of lines already
// dealt with separates the install from each later repair. The count has to be moved on with
// skip() between two repairs that are checked separately.
constexpr std::string_view first_version = "version-repair-1-linux";
constexpr std::string_view next_version = "version-repair-2-linux";
// The release also has packages for the studio; this list picks the player's, and its length gives
// the number of archive requests an install makes.
const std::vector<std::string> player_packages{"bootstrapper", "client", "content", "platformcontent", "shaders"};

// Makes file contents from a seed: the same seed and size give the same bytes in every run, so
// expected contents can be made again instead of stored.
std::string noise(int seed, std::size_t size) {
  std::string s(size, '\0');
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  // Advances the state and takes its bits 16 to 23 as the next byte. The arithmetic is unsigned,
  // so overflow wraps around and is well defined.
  for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return s;
}

// The player and studio release packed as our packer packs it, with the program under test as its
// bootstrapper (so that a launch never replaces the copy that runs) and a few larger content files.
ReleaseSpec repair_release(std::string_view version) {
  ReleaseSpec plan = client_release(std::string(version));
  plan.packed = true;
  package(plan, "bootstrapper").entries = {{"VelkinBootstrapper", bootstrapper_bytes(), 0100755}};
  auto& content = package(plan, "content").entries;
  // These come after the entries that client_release already has, so sky/clouds.tex stands behind
  // sky/stars.txt in the archive, the order used in the expected repair output.
  content.push_back({"sky/clouds.tex", noise(1, 150'000)});
  content.push_back({"sounds/rain.ogg", noise(2, 200'000)});
  content.push_back({"sounds/wind.ogg", noise(3, 200'000)});
  return plan;
}

// Counts a megabyte as 1,000,000 bytes, not 1,048,576: 200,000 bytes give "0.2 MB" and 1,000 give
// "0.0 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// Maps each regular file, by its path relative to the folder, to its inode number. A file replaced
// by a new one moved into its place shows another number even when the bytes are equal, which a
// comparison of contents would miss.
std::map<std::string, ino_t> inodes_below(const fs::path& folder) {
  std::map<std::string, ino_t> inodes;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (item.is_regular_file() && ::stat(item.path().c_str(), &info) == 0) {
      inodes[fs::relative(item.path(), folder).string()] = info.st_ino;
    }
  }
  return inodes;
}

// One release folder on the suite's nginx, served at a path of its own, and a home that a launch installed
// its player into.
class Installation {
 public:
  // Members are initialised in the order of their declaration, so site_ must stay declared before
  // release_, which is built from it. The parameter has been moved from by then and must not be
  // used there. The server is held by reference and has to outlive the installation.
  Installation(const fs::path& releases, const NginxServer& nginx, std::string site)
      : nginx_(nginx), site_(std::move(site)), release_(releases / site_) {}

  std::string base_url() const { return fmt::format("{}/{}", nginx_.base_url(), site_); }
  const fs::path& release() const { return release_; }
  const LaunchSandbox& sandbox() const { return sandbox_; }
  fs::path folder(std::string_view version = first_version) const { return sandbox_.install_root() / "Versions" / version; }
  fs::path archive(std::string_view package, std::string_view version = first_version) const {
    return release_ / version / fmt::format("{}.zip", package);
  }

  void install() {
    const auto launched = sandbox_.run({"--console", "--base", base_url()});
    // ASSERT_ macros return from the function without a value, so this function has to return
    // void.
    ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
    // The manifest and each package by one range: the archives are all below 4 MiB.
    installed_requests_ = requests(0, 1 + player_packages.size()).size();
  }

  ProcessResult repair(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> arguments{"--repair", "--base", base_url()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return sandbox_.run(arguments);
  }

  // The requests that followed the install, sorted, once there are at least `count` of them.
  std::vector<std::string> requests_since_install(std::size_t count) const { return requests(installed_requests_, count); }
  // And the ones that followed those.
  void skip(std::size_t count) { installed_requests_ += count; }

  // The size of the manifest is not known beforehand, so the program asks for the first 4 MiB
  // whatever its real length, and the log shows "bytes=0-4194303".
  std::string manifest_request() const { return range_request("LinuxPlayer64/manifest.txt", {0, 4194304}); }
  std::string range_request(std::string_view path, ByteRange range) const {
    // A ByteRange ends one past its last byte, while an HTTP range names the last byte itself,
    // hence the minus one. The range must not be empty, as HTTP has no way to write that.
    return fmt::format("GET /{}/deploy/{} HTTP/1.1 206 bytes={}-{}", site_, path, range.begin, range.end - 1);
  }

  // The requests that fetch exactly the named entries of a package's archive, neighbours as one range.
  std::vector<std::string> entry_requests(std::string_view package, const std::vector<std::string>& names,
                                          std::string_view version = first_version) const {
    std::vector<ByteRange> ranges;
    for (const ZipEntryRecord& entry : directory(package, version).entries) {
      // Names that the archive does not have are passed over without an error, so a misspelt one
      // shows up only as a missing request.
      if (std::ranges::find(names, entry.name) == names.end()) continue;
      const ByteRange span{entry.offset, entry.offset + entry.span()};
      // Joins an entry to the range before it when the two touch. Wanted entries at 0-100, 100-250
      // and 300-400 give two ranges, 0-250 and 300-400. An unwanted entry in between leaves a gap
      // and starts a new range.
      if (!ranges.empty() && ranges.back().end == span.begin) {
        ranges.back().end = span.end;
      } else {
        ranges.push_back(span);
      }
    }
    std::vector<std::string> lines;
    for (const ByteRange& range : ranges) lines.push_back(range_request(fmt::format("{}/{}.zip", version, package), range));
    return lines;
  }

  PackedDirectory directory(std::string_view package, std::string_view version = first_version) const {
    const std::string bytes = read_test_file(archive(package, version));
    // The whole archive is passed in, so the directory at its end is certainly among the bytes.
    // std::get throws if the result is anything other than a directory, which ends the test with
    // an error.
    return std::get<PackedDirectory>(*read_packed_directory(as_bytes(bytes), bytes.size()));
  }

  // What is not as the release has it, one line per file, in the player's packages.
  std::vector<std::string> faults(const ReleaseSpec& plan) const {
    std::vector<std::string> faults;
    for (const auto& package : plan.packages) {
      if (std::ranges::find(player_packages, package.name) == player_packages.end()) continue;
      for (const ZipEntry& entry : package.entries) {
        // In a zip archive a name ending in a slash stands for a folder, which has no contents to
        // compare.
        if (entry.name.ends_with('/')) continue;
        // A package without a folder of its own unpacks straight into the version folder, like the
        // client executable.
        const fs::path path = package.folder.empty() ? folder() / entry.name : folder() / package.folder / entry.name;
        if (!fs::is_regular_file(path) || read_test_file(path) != entry.contents) faults.push_back(path.string());
      }
    }
    return faults;
  }

 private:
  std::vector<std::string> requests(std::size_t skip, std::size_t count) const {
    // The space and the slashes around the site make the match exact: "name-1" does not also pick
    // up the lines of "name-11".
    const std::string mine = fmt::format(" /{}/deploy/", site_);
    std::vector<std::string> lines;
    // nginx writes a log line only after it has answered, so the program can be done before its
    // last line is there. This looks up to 500 times, 10 ms apart, about five seconds in all.
    // After that it returns what it has, and the caller's comparison shows which lines are
    // missing.
    for (int wait = 0; wait < 500; ++wait) {
      lines = nginx_.requests();
      std::erase_if(lines, [&](const std::string& line) { return line.find(mine) == std::string::npos; });
      if (lines.size() >= skip + count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The skipped lines are the oldest, so they must go before sorting mixes the order. The min
    // keeps the erase inside the vector when fewer lines than expected have arrived.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    std::ranges::sort(lines);
    return lines;
  }

  const NginxServer& nginx_;
  std::string site_;
  fs::path release_;
  LaunchSandbox sandbox_;
  // How many of this installation's log lines belong to steps already checked; install() sets it
  // and skip() adds to it.
  std::size_t installed_requests_ = 0;
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

class RepairAgainstNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxOptions options;
    // The sites are served through the extra configuration below, so this folder is only there to
    // fill the option.
    options.release = server_.releases() / "unused";
    options.extra_server_config = site_per_folder_config(server_.releases());
    server_.start(std::move(options));
  }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    // The server does not run when nginx is missing, and each test is then skipped here instead of
    // failing in its first launch.
    if (!server_.running()) GTEST_SKIP() << "nginx is not installed";
  }

  // An installation of its own for each call, the first release published and installed.
  std::unique_ptr<Installation> installed(const ReleaseSpec& plan) {
    const std::string site =
        fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++installations_);
    auto installation = std::make_unique<Installation>(server_.releases(), *server_, site);
    // The release has to be on disk before install(), whose launch fetches it.
    write_release(installation->release(), plan);
    installation->install();
    return installation;
  }

  // GoogleTest makes a new fixture object for each test, so this starts at 0 every time. The
  // test's name in the site keeps installations of different tests apart.
  int installations_ = 0;
  static inline SharedNginx server_;
};

TEST_F(RepairAgainstNginx, EachDamageIsRepairedByItsEntriesAloneAndEverythingElseStaysAsItWas) {
  // One kind of damage and what it should cost. An empty package means that nothing may be fetched
  // besides the manifest.
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> damage;
    std::string package;               // the package of the damaged entries
    std::vector<std::string> entries;  // their names in its archive, in archive order
    std::vector<std::string> lines;    // what the repair says of them
  };
  const std::string unexpected_line =
      fmt::format("unexpected content/mods/mine.lua: not part of {}, left as it is", first_version);
  const std::vector<Case> cases = {
      {"a truncated file", [](const fs::path& f) { fs::resize_file(f / "content/textures/stone.tex", 1000); }, "content",
       {"textures/stone.tex"}, {"damaged content/textures/stone.tex: 1000 bytes, 5000 expected"}},
      {"an edited file", [](const fs::path& f) { write_test_file(f / "content/sounds/rain.ogg", noise(9, 200'000)); },
       "content", {"sounds/rain.ogg"}, {"damaged content/sounds/rain.ogg: its contents changed"}},
      {"a deleted file", [](const fs::path& f) { fs::remove(f / "content/fonts/sans.ttf"); }, "content",
       {"fonts/sans.ttf"}, {"missing content/fonts/sans.ttf"}},
      {"a deleted folder", [](const fs::path& f) { fs::remove_all(f / "content/sky"); }, "content",
       {"sky/stars.txt", "sky/clouds.tex"}, {"missing content/sky/stars.txt", "missing content/sky/clouds.tex"}},
      {"an unexpected extra file", [](const fs::path& f) { write_test_file(f / "content/mods/mine.lua", "-- mine\n"); },
       "", {}, {unexpected_line}},
      {"a damaged client executable",
       [](const fs::path& f) {
         std::string client = read_test_file(f / "VelkinPlayerBeta");
         // Flips one bit in the middle and keeps the length, so only a check of the contents can
         // notice it, unlike the truncated file above.
         client[client.size() / 2] ^= 0x20;
         write_test_file(f / "VelkinPlayerBeta", client);
       },
       "client", {"VelkinPlayerBeta"}, {"damaged VelkinPlayerBeta: its contents changed"}},
  };
  const ReleaseSpec plan = repair_release(first_version);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installation = installed(plan);
    const fs::path folder = installation->folder();
    // Taken before the damage, so that deleted files are in the map as well and the comparison
    // below covers everything the launch installed.
    const auto inodes = inodes_below(folder);
    c.damage(folder);

    const auto repaired = installation->repair();
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.err, "");
    std::vector<std::string> expected{installation->manifest_request()};
    std::uint64_t fetched = 0;
    if (!c.package.empty()) {
      const auto ranges = installation->entry_requests(c.package, c.entries);
      expected.insert(expected.end(), ranges.begin(), ranges.end());
      for (const ZipEntryRecord& entry : installation->directory(c.package).entries) {
        // Counts an entry's whole span in the archive, not the size of the unpacked file. The
        // manifest is left out of the sum, which is why an undamaged installation reports 0.0 MB.
        if (std::ranges::find(c.entries, entry.name) != c.entries.end()) fetched += entry.span();
      }
    }
    // The lists must be equal, so a request for any further range fails as much as a missing one.
    EXPECT_EQ(installation->requests_since_install(expected.size()), sorted(expected)) << "only the damaged entries' bytes";
    std::string out = fmt::format("checking {} in {}\n", first_version, installation->sandbox().install_root().string());
    for (const auto& line : c.lines) out += line + "\n";
    out += c.entries.empty() ? "nothing to repair, 0.0 MB fetched\n"
                             : fmt::format("{} {} repaired, {} fetched\n", c.entries.size(),
                                           c.entries.size() == 1 ? "file" : "files", megabytes(fetched));
    EXPECT_EQ(repaired.out, out);

    EXPECT_EQ(installation->faults(plan), std::vector<std::string>{});
    for (const auto& [path, inode] : inodes_below(folder)) {
      // Files that were not there after the install, such as the added mods/mine.lua, have no
      // earlier number to compare with.
      if (!inodes.contains(path)) continue;
      // A file counts as damaged if the repair's expected lines name it; " content/sky/stars.txt"
      // is found in "missing content/sky/stars.txt". Only those may get a new inode.
      const bool damaged = std::ranges::any_of(c.lines, [&](const std::string& line) { return line.find(" " + path) != std::string::npos; });
      if (!damaged) {
        EXPECT_EQ(inode, inodes.at(path)) << path << " was written again";
      }
    }
    // The string_view makes this compare the text; two plain char pointers would compare
    // addresses.
    if (std::string_view(c.what) == "an unexpected extra file") {
      EXPECT_EQ(read_test_file(folder / "content/mods/mine.lua"), "-- mine\n");
    }

    // Whole again by the program's own check, which now costs the manifest alone.
    installation->skip(expected.size());
    const auto again = installation->repair();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(installation->requests_since_install(1), std::vector<std::string>{installation->manifest_request()});
  }
}

TEST_F(RepairAgainstNginx, AReleaseThatMovedOnIsNamedAndNotInstalled) {
  auto installation = installed(repair_release(first_version));
  // Written into the same release folder next to the first version, so the manifest now names the
  // new one while the archives of the old one can still be fetched for the repair.
  write_release(installation->release(), repair_release(next_version));
  fs::resize_file(installation->folder() / "content/textures/stone.tex", 1000);

  const auto repaired = installation->repair();
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  std::vector<std::string> expected{installation->manifest_request()};
  const auto range = installation->entry_requests("content", {"textures/stone.tex"});
  // The range lies in the first version's archive, because entry_requests falls back to that
  // version when none is given.
  expected.insert(expected.end(), range.begin(), range.end());
  EXPECT_EQ(installation->requests_since_install(expected.size()), sorted(expected));
  EXPECT_TRUE(repaired.out.starts_with(
      fmt::format("the server now offers {}: a launch would upgrade to it, this repair keeps {}\nchecking {} in ",
                  next_version, first_version, first_version)))
      << repaired.out;
  EXPECT_EQ(read_test_file(installation->folder() / "content/textures/stone.tex"), std::string(5000, 's'));
  EXPECT_FALSE(fs::exists(installation->folder(next_version)));
  EXPECT_TRUE(fs::exists(installation->folder() / "LinuxPlayer64.manifest"));
}

// A version installed before directories were kept: each is fetched by a range of the archive's end, and
// kept; then a damaged file is repaired the same way.
TEST_F(RepairAgainstNginx, NothingDamagedFetchesOnlyTheManifestAndTheDirectoriesItLacks) {
  const ReleaseSpec plan = repair_release(first_version);
  auto installation = installed(plan);
  const auto forget_directories = [&] {
    // Removes the archive directories that the launch kept beside the installed files, which
    // leaves the state of an older installation.
    for (const auto& package : player_packages) fs::remove(installation->folder() / fmt::format(".{}.directory", package));
  };
  forget_directories();
  std::vector<std::string> tails{installation->manifest_request()};
  std::uint64_t tail_bytes = 0;
  for (const auto& package : player_packages) {
    const std::uint64_t size = fs::file_size(installation->archive(package));
    // The last 64 KiB, or the whole archive if it is smaller: 100,000 bytes give the range from
    // 34,464 to 100,000, and 10,000 bytes give 0 to 10,000. Without the min the unsigned
    // subtraction would wrap around.
    const ByteRange tail{size - std::min<std::uint64_t>(size, 64 * 1024), size};
    tails.push_back(installation->range_request(fmt::format("{}/{}.zip", first_version, package), tail));
    tail_bytes += tail.size();
  }

  const auto checked = installation->repair();
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.ends_with(fmt::format("\nnothing to repair, {} fetched\n", megabytes(tail_bytes)))) << checked.out;
  EXPECT_EQ(installation->requests_since_install(tails.size()), sorted(tails));
  for (const auto& package : player_packages) {
    const std::string archive = read_test_file(installation->archive(package));
    // What is kept must be, byte for byte, the end of the archive, but it may be shorter than the
    // range fetched.
    EXPECT_TRUE(archive.ends_with(read_test_file(installation->folder() / fmt::format(".{}.directory", package)))) << package;
  }
  installation->skip(tails.size());
  EXPECT_EQ(installation->repair().status, 0);
  // The directories kept by the repair before are used now, so only the manifest is requested.
  EXPECT_EQ(installation->requests_since_install(1), std::vector<std::string>{installation->manifest_request()});
  // Leaves the count at the end of the log again, so that the last repair below is judged by its
  // own requests.
  installation->skip(1);

  forget_directories();
  fs::resize_file(installation->folder() / "content/textures/stone.tex", 1000);
  const auto repaired = installation->repair();
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  // The directories are missing again, so their ranges are needed first to find the damaged entry,
  // whose own range then comes on top.
  auto expected = tails;
  const auto range = installation->entry_requests("content", {"textures/stone.tex"});
  expected.insert(expected.end(), range.begin(), range.end());
  EXPECT_EQ(installation->requests_since_install(expected.size()), sorted(expected));
  EXPECT_EQ(installation->faults(plan), std::vector<std::string>{});
}

TEST(Repair, NothingInstalledIsSaidAndFetchesNothing) {
  LaunchSandbox sandbox;
  // No test server stands behind this base, so the answer has to come from looking at the disk
  // alone.
  const auto result = sandbox.run({"--repair", "--target", "studio", "--base", "http://127.0.0.1:9"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, fmt::format("LinuxStudio64 is not installed in {}: a launch installs it\n",
                                    sandbox.install_root().string()));
  // A repair with nothing to work on must not create the install root either.
  EXPECT_FALSE(fs::exists(sandbox.install_root()));
}

}  // namespace
}  // namespace velkin::testing
