/*
 * Drives install() from end to end against release folders written to a temporary directory, with
 * an in-process FakeServer instead of the network. A Machine joins one release folder, one install
 * root, the server and a recording reporter. A typical test writes a release, installs, then
 * compares the returned folder, the files on disk, the reported events and the server's request
 * log; an upgrade is a second release written to the same place and installed again. Tests that
 * need their own reporter or fetchers call the free install() and wrap the server's fetchers.
 * Downloads run on several threads, so shared test state is locked and package lists are compared
 * sorted.
 */
#include "update/install.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "release/channels.hpp"
#include "release/install_layout.hpp"
#include "release/manifest.hpp"
#include "release/signature.hpp"
#include "support/recording_reporter.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"
#include "update/content_check.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

// Nothing connects to this address: the server uses it in its error texts, and an install writes
// it into AppSettings.xml.
constexpr std::string_view base = "https://velkin.games";

// Serves a release folder as the real fetchers would, and records what was asked for.
class FakeServer {
 public:
  explicit FakeServer(fs::path release) : release_(std::move(release)) {}

  // Called inside every package fetch before it answers, with the fetch's stop token.
  std::function<void(std::string_view package, std::stop_token stop)> before_package;
  // While set, these are returned in place of an answer, but after the request was recorded, so a
  // failed request still shows in the log.
  std::optional<UpdateError> manifest_failure;
  std::optional<UpdateError> package_failure;

  // The manifest is read from disk at each call, so a test can rewrite it between two installs
  // without a new server. The returned function holds a pointer to this object, which must
  // therefore outlive it. A missing file turns into the same kind of error as an HTTP 404.
  ManifestFetcher manifest_fetcher() {
    return [this](std::string_view base_url, Target target) -> std::expected<std::string, UpdateError> {
      const std::string_view channel = channel_name(ReleaseOs::Linux, target);
      record(fmt::format("manifest {}", channel));
      if (manifest_failure) return std::unexpected(*manifest_failure);
      auto text = read_text_file(release_ / channel / "manifest.txt");
      if (!text) return std::unexpected(UpdateError::fetch(manifest_url(base_url, channel) + ": HTTP 404"));
      return *text;
    };
  }

  // Answers with the whole archive, whatever size is stated and whatever a partial may already
  // hold. A test that cares about the stated size or about resuming wraps this function and looks
  // at the arguments itself.
  PackageFetcher package_fetcher() {
    return [this](std::string_view base_url, std::string_view version, std::string_view package, std::uint64_t,
                  PartialDownload*, std::stop_token stop) -> std::expected<Bytes, UpdateError> {
      // Recorded before the hook runs, because the hook may block: a stalled download must already
      // be visible in packages().
      record(fmt::format("package {}", package));
      if (before_package) before_package(package, stop);
      if (package_failure) return std::unexpected(*package_failure);
      auto bytes = read_file(release_ / version / fmt::format("{}.zip", package));
      if (!bytes) return std::unexpected(UpdateError::fetch(package_url(base_url, version, package) + ": HTTP 404"));
      return std::move(*bytes);
    };
  }

  // A server whose range answers are not the archive's bytes.
  bool corrupt_ranges = false;

  // Puts the wanted pieces into the partial at their offsets in the archive and returns no bytes
  // itself. A range is half open, so begin 10 and end 30 copy 20 bytes.
  RangeFetcher range_fetcher() {
    return [this](std::string_view, std::string_view version, std::string_view package, std::uint64_t size,
                  std::span<const ByteRange> ranges, PartialDownload& partial,
                  std::stop_token) -> std::expected<void, std::string> {
      auto bytes = read_file(release_ / version / fmt::format("{}.zip", package));
      // The caller's ranges were worked out for an archive of the stated size; for one of another
      // size the offsets would mean nothing, so it is refused like a missing file.
      if (!bytes || bytes->size() != size) return std::unexpected(std::string("HTTP 404"));
      for (const ByteRange& range : ranges) {
        record(fmt::format("range {} {}", package, range.size()));
        Bytes answer(bytes->begin() + static_cast<std::ptrdiff_t>(range.begin),
                     bytes->begin() + static_cast<std::ptrdiff_t>(range.end));
        // One flipped bit leaves the length right, so nothing but a check of the contents can
        // notice. front() needs a range of at least one byte.
        if (corrupt_ranges) answer.front() ^= 0x20;
        if (!partial.keep(range.begin, answer)) return std::unexpected(std::string("could not keep"));
      }
      return {};
    };
  }

  // The bytes asked for by range, by package.
  std::map<std::string, std::uint64_t> range_bytes() const {
    std::map<std::string, std::uint64_t> bytes;
    for (const auto& request : requests()) {
      if (!request.starts_with("range ")) continue;
      const auto space = request.rfind(' ');
      // The request "range content 512" has its last space at 13, so the name is the 7 characters
      // from 6 on and the count is what follows. Several ranges of one package add up.
      bytes[request.substr(6, space - 6)] += std::stoull(request.substr(space + 1));
    }
    return bytes;
  }

  // Returns a copy made under the lock, so that a caller can go through it while downloads are
  // still adding requests. packages() and range_bytes() build on this copy and need no lock of
  // their own.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The packages asked for, sorted: two downloads run at once, so the order of their requests is not fixed.
  std::vector<std::string> packages() const {
    std::vector<std::string> names;
    for (const auto& request : requests()) {
      if (request.starts_with("package ")) names.push_back(request.substr(8));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  // Called from the fetchers, which may run on several download threads at once; without the lock
  // two of them could change the vector together.
  void record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  fs::path release_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The order of the members matters. Members are initialised from top to bottom, so temp must come
// before the paths made from it, and release before the server that copies it. They are destroyed
// in reverse, so the temporary folder outlives everything that refers to it.
struct Machine {
  TempFolder temp;
  fs::path release = temp / "release";
  fs::path root = temp / "root";
  FakeServer server{release};
  testing::RecordingReporter reporter;
  InstallOptions options;  // without a range fetcher unless a test gives one: packages come whole

  // Empties the reporter and the request log first, so that assertions after a call see that
  // install alone and not the ones before it. A test that wants something from an earlier install
  // has to take it before calling again.
  std::expected<fs::path, UpdateError> install(Target target = Target::Player, std::string_view base_url = base) {
    reporter.events.clear();
    reporter.notes.clear();
    server.clear();
    // The qualified name is needed because this member hides the free function of the same name.
    // The replace callback writes into the reporter's event list, which lets a test check where it
    // falls among the reported stages.
    return velkin::install(root, target, base_url, server.manifest_fetcher(), server.package_fetcher(), reporter,
                           [this](const fs::path& folder) { reporter.events.push_back("replace " + folder.string()); },
                           options);
  }
  fs::path version_folder(std::string_view version) const { return root / "Versions" / version; }
};

// Sorted because a directory_iterator gives entries in no particular order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Serves as the set of packages a player install fetches and, for PipelineWatch, as their order in
// the manifest. The order of the names therefore matters here, even where a test sorts them.
const std::vector<std::string> player_packages = {"bootstrapper", "client", "content", "platformcontent", "shaders"};

TEST(Install, InstallsEverythingThePlayerNeeds) {
  Machine machine;
  const auto manifest =
      testing::write_release(machine.release, testing::client_release("version-1-linux"))["LinuxPlayer64"];
  const auto result = machine.install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = machine.version_folder("version-1-linux");
  EXPECT_EQ(*result, folder);
  EXPECT_EQ(machine.server.packages(), sorted(player_packages));

  std::vector<std::string> expected_events = {"stage Connecting to Velkin...", "stage Installing Velkin ..."};
  std::uint64_t total = 0, done = 0;
  for (const auto& entry : manifest.entries) total += entry.size;
  for (const auto& entry : manifest.entries) {
    // A running sum: two packages of 10 and 20 bytes would give "progress 10/30" and then
    // "progress 30/30". The reports are expected in manifest order, even though the downloads
    // overlap and may end in another order.
    expected_events.push_back(fmt::format("progress {}/{}", done += entry.size, total));
  }
  expected_events.insert(expected_events.end(),
                         {"stage Configuring Velkin...", "replace " + folder.string(), "installed version-1-linux"});
  EXPECT_EQ(machine.reporter.events, expected_events);

  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{".bootstrapper.unpacked", ".client.unpacked", ".content.unpacked",
                                      ".platformcontent.unpacked", ".shaders.unpacked", "AppSettings.xml",
                                      "LinuxPlayer64.manifest", "VelkinBootstrapper", "VelkinPlayerBeta", "content",
                                      "manifest.txt", "platformcontent", "shaders"}));
  for (const auto& entry : manifest.entries) {
    // A package's marker holds the hash from its manifest line. Later installs read it to decide
    // what they can take over, so the exact text matters and not just that the marker exists.
    EXPECT_EQ(read_test_file(folder / ("." + entry.name + ".unpacked")), entry.hash);
  }
  EXPECT_EQ(read_test_file(folder / "manifest.txt"), render_manifest(manifest));
  // The copy named after the channel is what marks the installation as complete for that channel;
  // other tests remove it to make a version folder count as unfinished.
  EXPECT_EQ(read_test_file(folder / "LinuxPlayer64.manifest"), render_manifest(manifest));
  EXPECT_EQ(read_test_file(folder / "AppSettings.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Settings>\n"
            "\t<ContentFolder>content</ContentFolder>\n"
            "\t<BaseUrl>https://velkin.games</BaseUrl>\n"
            "</Settings>\n");
  EXPECT_EQ(read_test_file(folder / "content/fonts/sans.ttf"), "font");
  // The player is started from this folder, so unpacking has to leave it executable for its owner.
  EXPECT_NE(fs::status(folder / "VelkinPlayerBeta").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Only a first install knows before its manifest that it will fetch packages, and opens their first
// connections while the manifest is on its way; they are kept until the install ends.
TEST(Install, AFirstInstallOpensConnectionsAheadOfItsManifest) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux", "build-1"));
  std::vector<std::string> opened;
  // A weak pointer watches the connections without keeping them alive. Once install() has
  // returned, its being expired shows that the install let go of the last owner.
  std::weak_ptr<void> kept;
  machine.options.connect_ahead = [&](std::string_view base_url) {
    opened.emplace_back(base_url);
    // Asked before the manifest.
    EXPECT_TRUE(machine.server.requests().empty());
    auto connections = std::make_shared<int>(0);
    kept = connections;
    return connections;
  };
  ASSERT_TRUE(machine.install().has_value());
  EXPECT_EQ(opened, std::vector<std::string>{std::string(base)});
  EXPECT_TRUE(kept.expired());
  // Upgrading, and a current installation, fetch packages or not as the manifest says.
  testing::write_release(machine.release, testing::client_release("version-2-linux", "build-2"));
  ASSERT_TRUE(machine.install().has_value());
  ASSERT_TRUE(machine.install().has_value());
  // Still the one opening of the first install: neither the upgrade nor the install that found
  // everything current opened connections ahead.
  EXPECT_EQ(opened.size(), 1u);
}

TEST(Install, BaseUrlIsEscapedInTheSettingsFile) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  // The URL holds the five characters for which XML has predefined entities, so the file below
  // shows the replacement of each. The ampersand is the delicate one: escaped after the others, it
  // would spoil their entities.
  ASSERT_TRUE(machine.install(Target::Player, "https://velkin.games/?a=1&b=<2>\"'").has_value());
  EXPECT_EQ(read_test_file(machine.version_folder("version-1-linux") / "AppSettings.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Settings>\n"
            "\t<ContentFolder>content</ContentFolder>\n"
            "\t<BaseUrl>https://velkin.games/?a=1&amp;b=&lt;2&gt;&quot;&apos;</BaseUrl>\n"
            "</Settings>\n");
}

TEST(Install, CurrentChannelTakesTheFastPath) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  ASSERT_TRUE(machine.install().has_value());
  const fs::path folder = machine.version_folder("version-1-linux");
  // No installing stage and no progress, yet the replace callback still runs and the version is
  // still reported as installed.
  const std::vector<std::string> fast_path = {"stage Connecting to Velkin...", "replace " + folder.string(),
                                              "installed version-1-linux"};

  const auto again = machine.install();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, folder);
  EXPECT_EQ(machine.reporter.events, fast_path);
  EXPECT_EQ(machine.server.requests(), std::vector<std::string>{"manifest LinuxPlayer64"});

  // Comments, blank lines and spacing do not make a manifest new ...
  const fs::path served = machine.release / "LinuxPlayer64/manifest.txt";
  std::istringstream lines(read_test_file(served));
  std::string line;
  std::getline(lines, line);
  // The same manifest in another spelling: a comment and a blank line before the version, indented
  // lines, CRLF ends, tabs between the tokens and a further token at the end of each package line.
  // The install must compare what was parsed, not the bytes served.
  std::string loose = "# published today\n\n  " + line + " \r\n";
  while (std::getline(lines, line)) {
    std::replace(line.begin(), line.end(), ' ', '\t');
    loose += "\n# a comment between packages\n  " + line + "   extra-token\r\n";
  }
  write_test_file(served, loose);
  ASSERT_TRUE(machine.install().has_value());
  EXPECT_EQ(machine.reporter.events, fast_path);

  // ... but another order of its packages does.
  auto manifest = parse_manifest(loose).value();
  // The hashes stay the same, so this is a new manifest by its order alone. The five packages are
  // downloaded again because the folder being installed into is not a source to copy from.
  std::swap(manifest.entries[0], manifest.entries[1]);
  write_test_file(served, render_manifest(manifest));
  ASSERT_TRUE(machine.install().has_value());
  EXPECT_EQ(machine.reporter.events.at(1), "stage Upgrading Velkin ...");
  EXPECT_EQ(machine.server.packages().size(), 5u);
}

TEST(Install, ContentEmptiedByHandIsInstalledAgain) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  ASSERT_TRUE(machine.install().has_value());
  const fs::path fonts = machine.version_folder("version-1-linux") / "content/fonts";
  // The folder itself is made again but stays empty. Markers and manifest copies still agree with
  // the release, so just a look at the content can tell that the installation is damaged.
  fs::remove_all(fonts);
  fs::create_directory(fonts);

  const auto result = machine.install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(machine.reporter.events.at(1), "stage Upgrading Velkin ...");
  // The version's own folder is never a source to copy from: everything is downloaded again.
  EXPECT_EQ(machine.server.packages(), sorted(player_packages));
  EXPECT_EQ(read_test_file(fonts / "sans.ttf"), "font");
}

TEST(Install, UpgradeCopiesUnchangedAssetsAndRemovesTheOldVersion) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux", "build-1"));
  ASSERT_TRUE(machine.install().has_value());
  const fs::path old_folder = machine.version_folder("version-1-linux");
  // The whole asset folder is copied, with permission bits, not only what its package brought.
  write_test_file(old_folder / "content/user-notes.txt", "mine");
  // An unusual mode, so that a file unpacked afresh or copied without its permissions could not
  // pass for the one taken over.
  fs::permissions(old_folder / "content/fonts/sans.ttf", fs::perms(0600));
  fs::create_directories(machine.root / "Versions/keep-me");
  // Neither this file nor the empty folder above is an installed version. Both must survive the
  // removal of old versions, which takes version-1-linux alone.
  write_test_file(machine.root / "Versions/version-file", "a file, not a version folder");

  testing::write_release(machine.release, testing::client_release("version-2-linux", "build-2"));
  const auto result = machine.install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = machine.version_folder("version-2-linux");
  EXPECT_EQ(machine.reporter.events.at(1), "stage Upgrading Velkin ...");
  // The two builds differ in their executables, not in their assets. The markers of content,
  // platformcontent and shaders therefore match the new manifest, and those packages are not asked
  // for.
  EXPECT_EQ(machine.server.packages(), (std::vector<std::string>{"bootstrapper", "client"}));
  EXPECT_EQ(read_test_file(folder / "VelkinPlayerBeta"), "#!/bin/sh\necho VelkinPlayerBeta build-2\n");
  EXPECT_EQ(read_test_file(folder / "content/user-notes.txt"), "mine");
  EXPECT_EQ(fs::status(folder / "content/fonts/sans.ttf").permissions(), fs::perms(0600));
  EXPECT_TRUE(fs::exists(folder / "platformcontent/pc/textures/sky/sky512_ft.tex"));
  EXPECT_TRUE(fs::exists(folder / ".content.unpacked"));
  EXPECT_EQ(names_in(machine.root / "Versions"),
            (std::vector<std::string>{"keep-me", "version-2-linux", "version-file"}));
}

// The client runs in its version folder and may leave anything there. A FIFO in an asset folder held the
// copy for ever (and the install lock with it); now the folder cannot be reused and is downloaded.
TEST(Install, AnAssetFolderThatCannotBeCopiedIsDownloadedInstead) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux", "build-1"));
  ASSERT_TRUE(machine.install().has_value());
  const fs::path fifo = machine.version_folder("version-1-linux") / "content/client.pipe";
  // Opening a FIFO for reading blocks until someone opens it for writing, so a copy that treats it
  // as a plain file would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  testing::write_release(machine.release, testing::client_release("version-2-linux", "build-2"));
  // Run on another thread so that the test can notice an install that hangs, rather than hang with
  // it.
  auto upgraded = std::async(std::launch::async, [&] { return machine.install(); });
  if (upgraded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let a copy that waits on the FIFO go, so that the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the upgrade waited on the FIFO";
  }
  const auto result = upgraded.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // One asset folder that cannot be copied costs that package alone; platformcontent and shaders
  // are still taken from the old version.
  EXPECT_EQ(machine.server.packages(), (std::vector<std::string>{"bootstrapper", "client", "content"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.version_folder("version-2-linux") / "content/client.pipe")));
  EXPECT_EQ(read_test_file(machine.version_folder("version-2-linux") / "content/fonts/sans.ttf"), "font");
}

// Links in place of the Versions folder or a version folder would lead an install's files elsewhere, and a
// complete installation elsewhere would be taken as current and started. They are removed and the folders
// made afresh; nothing is written through them, and what they led to is left as it was.
TEST(Install, LinksInPlaceOfTheVersionFoldersAreNeverFollowed) {
  for (const bool whole_versions_folder : {false, true}) {
    SCOPED_TRACE(whole_versions_folder ? "the Versions folder is a link" : "the version folder is a link");
    Machine machine;
    testing::write_release(machine.release, testing::client_release("version-1-linux"));
    // A complete installation of this very release, elsewhere.
    ASSERT_TRUE(machine.install().has_value());
    const fs::path elsewhere = machine.temp / "elsewhere";
    if (whole_versions_folder) {
      fs::rename(machine.root / "Versions", elsewhere);
      fs::create_directory_symlink(elsewhere, machine.root / "Versions");
    } else {
      fs::create_directories(machine.root / "Versions");
      fs::rename(machine.version_folder("version-1-linux"), elsewhere);
      fs::create_directory_symlink(elsewhere, machine.version_folder("version-1-linux"));
    }
    const fs::path elsewhere_settings =
        whole_versions_folder ? elsewhere / "version-1-linux/AppSettings.xml" : elsewhere / "AppSettings.xml";
    // A mark in the settings file, which an install writes afresh. Had anything been written
    // through the link, the mark would be gone, and the last check of the loop would see it.
    write_test_file(elsewhere_settings, "theirs");

    const auto result = machine.install();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The linked installation matches the release in full. Downloading the packages anyway shows
    // that it was not looked at through the link.
    EXPECT_EQ(machine.server.packages(), sorted(player_packages)) << "nothing there counts as installed";
    EXPECT_FALSE(fs::is_symlink(machine.root / "Versions"));
    EXPECT_FALSE(fs::is_symlink(machine.version_folder("version-1-linux")));
    EXPECT_TRUE(fs::exists(machine.version_folder("version-1-linux") / "LinuxPlayer64.manifest"));
    EXPECT_EQ(read_test_file(elsewhere_settings), "theirs");
  }
}

// Sizes come from the manifest, and a manifest stating 2^64 - 1 bytes for every package used to lift the
// bound on what the downloads hold: with the first one stalled, every download thread started a package.
// Each package counts as at most what a download may hold, and the downloads are told the stated size.
TEST(Install, StatedSizesReachTheDownloadsAndCannotLiftTheBound) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  const fs::path manifest = machine.release / "LinuxPlayer64/manifest.txt";
  std::string text = read_test_file(manifest);
  // Steps from one newline to the next, so the version on the first line is left alone and the
  // final newline ends the loop. The positions are looked up afresh for each line, because the
  // longer number moves the text after it.
  for (std::size_t line = text.find('\n'); line != std::string::npos && line + 1 < text.size();
       line = text.find('\n', line + 1)) {
    // The third token of each package line is its size.
    const std::size_t name_end = text.find(' ', line + 1), folder_end = text.find(' ', name_end + 1),
                      size_end = text.find(' ', folder_end + 1);
    text.replace(folder_end + 1, size_end - folder_end - 1, "18446744073709551615");
  }
  write_test_file(manifest, text);

  std::mutex mutex;
  std::condition_variable changed;
  // begun counts the packages started while the first one is still out, and the second number
  // keeps its last value from that time. Starts after the first package came are not counted.
  int begun = 0, begun_before_the_first_came = 0;
  bool first_came = false;
  std::vector<std::uint64_t> sizes_asked;
  const auto fetch = machine.server.package_fetcher();
  const PackageFetcher counting = [&](std::string_view base_url, std::string_view version, std::string_view package,
                                      std::uint64_t size, PartialDownload* partial, std::stop_token stop) {
    {
      std::unique_lock lock(mutex);
      sizes_asked.push_back(size);
      if (!first_came) begun_before_the_first_came = ++begun;
      changed.notify_all();
      // The first package stalls until the others could have started, or a second has passed.
      if (package == "bootstrapper") changed.wait_for(lock, std::chrono::seconds(1), [&] { return begun >= 3; });
    }
    auto bytes = fetch(base_url, version, package, size, partial, stop);
    const std::lock_guard lock(mutex);
    // Set after the fetch and under the same mutex as the counting, so a start is counted either
    // as before or as after the arrival of the first package, never halfway.
    first_came = first_came || package == "bootstrapper";
    return bytes;
  };
  const auto result = install(machine.root, Target::Player, base, machine.server.manifest_fetcher(), counting,
                              machine.reporter, [](const fs::path&) {});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Two packages of at most 512 MiB each fill the bound of the two largest; a third waits for the first.
  EXPECT_EQ(begun_before_the_first_came, 2);
  EXPECT_EQ(sizes_asked, std::vector<std::uint64_t>(player_packages.size(), UINT64_MAX));
}

TEST(Install, ReuseCandidatesAreCheckedByNameMarkerAndChannelCopy) {
  struct Case {
    std::string name;  // what the older version's folder is renamed to
    std::function<void(const fs::path&)> change;
    bool reused;
  };
  const auto nothing = [](const fs::path&) {};
  // Each case changes one thing about an otherwise reusable version. In the second and third the
  // files are untouched, so the name alone rules the folder out: a leading dot or a space is
  // refused, while the letters, digits, underscore and inner dot of "legacy_1.0" are accepted.
  // That first case also shows that a line end after the hash in a marker does no harm.
  const std::vector<Case> cases = {
      {"legacy_1.0",
       [](const fs::path& folder) {
         for (const char* marker : {".content.unpacked", ".platformcontent.unpacked", ".shaders.unpacked"}) {
           write_test_file(folder / marker, read_test_file(folder / marker) + "\n");
         }
       },
       true},
      {".version-1-linux", nothing, false},
      {"version 1", nothing, false},
      {"version-1-linux", [](const fs::path& folder) { fs::remove(folder / "LinuxPlayer64.manifest"); }, false},
      {"version-1-linux", [](const fs::path& folder) { write_test_file(folder / ".content.unpacked", "-"); }, false},
      // A link in Versions to a complete installation elsewhere is never followed to copy from.
      {"version-1-linux",
       [](const fs::path& folder) {
         // Two steps up from root/Versions/version-1-linux is the root itself, so the real folder
         // ends up beside Versions and not among the candidates.
         const fs::path elsewhere = folder.parent_path().parent_path() / "elsewhere";
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Machine machine;
    testing::write_release(machine.release, testing::client_release("version-1-linux", "build-1"));
    ASSERT_TRUE(machine.install().has_value());
    const fs::path candidate = machine.root / "Versions" / test.name;
    if (test.name != "version-1-linux") fs::rename(machine.version_folder("version-1-linux"), candidate);
    test.change(candidate);

    testing::write_release(machine.release, testing::client_release("version-2-linux", "build-2"));
    ASSERT_TRUE(machine.install().has_value());
    const auto packages = machine.server.packages();
    // Whether the old version was used is read from the requests: content was reused exactly when
    // it was not downloaded. Either way the new version has to be complete, as the next line
    // checks.
    EXPECT_EQ(std::find(packages.begin(), packages.end(), "content") == packages.end(), test.reused);
    EXPECT_TRUE(check_content(machine.version_folder("version-2-linux")));
  }
}

TEST(Install, StudioJoinsThePlayerInTheSameVersionFolder) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  ASSERT_TRUE(machine.install(Target::Player).has_value());
  const auto result = machine.install(Target::Studio);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = machine.version_folder("version-1-linux");
  EXPECT_EQ(*result, folder);
  EXPECT_EQ(machine.reporter.events.at(1), "stage Upgrading Velkin ...");
  // The shared packages are fetched again although the player put them there with the same hashes,
  // since the version's own folder is not a source and is already complete for another channel.
  EXPECT_EQ(machine.server.packages(), sorted({"bootstrapper", "studio", "content", "platformcontent", "shaders",
                                               "builtinplugins"}));
  EXPECT_TRUE(fs::exists(folder / "LinuxPlayer64.manifest"));
  EXPECT_TRUE(fs::exists(folder / "LinuxStudio64.manifest"));
  EXPECT_TRUE(fs::exists(folder / "VelkinPlayerBeta"));
  EXPECT_TRUE(fs::exists(folder / "VelkinStudio"));
  // Both channels are now current.
  ASSERT_TRUE(machine.install(Target::Player).has_value());
  // An empty list means the player took the fast path: installing the studio left the player's
  // files and its manifest copy valid.
  EXPECT_TRUE(machine.server.packages().empty());
}

TEST(Install, FailuresEndTheInstallWithTheirError) {
  const UpdateError unreachable =
      UpdateError::fetch("https://velkin.games/deploy/LinuxPlayer64/manifest.txt: timed out");
  const UpdateError package_gone =
      UpdateError::fetch("https://velkin.games/deploy/version-1-linux/client.zip: HTTP 404");
  struct Case {
    std::string what;
    std::function<void(Machine&)> arrange;
    UpdateError error;
    std::string display;
  };
  // Each case breaks one stage, roughly in the order an install goes through them, and gives both
  // the error value and the text shown for it. The arrange function runs after a good release was
  // written, so it has to spoil just one thing.
  const std::vector<Case> cases = {
      {"manifest fetch fails", [&](Machine& m) { m.server.manifest_failure = unreachable; }, unreachable,
       "could not fetch https://velkin.games/deploy/LinuxPlayer64/manifest.txt: timed out"},
      {"package fetch fails", [&](Machine& m) { m.server.package_failure = package_gone; }, package_gone,
       "could not fetch https://velkin.games/deploy/version-1-linux/client.zip: HTTP 404"},
      {"manifest does not parse",
       [](Machine& m) { write_test_file(m.release / "LinuxPlayer64/manifest.txt", "# nothing\n"); },
       UpdateError::fetch("the manifest is empty"), "could not fetch the manifest is empty"},
      {"manifest lists more packages than any release",
       [](Machine& m) {
         std::string text = "version-1-linux\n";
         // The bound is inclusive, so this writes packages 0 to 10000, which makes 10001, one more
         // than allowed.
         for (int i = 0; i <= 10'000; ++i) text += fmt::format("p{} . 1 -\n", i);
         write_test_file(m.release / "LinuxPlayer64/manifest.txt", text);
       },
       UpdateError::fetch("the manifest lists 10001 packages, more than the 10000 allowed"),
       "could not fetch the manifest lists 10001 packages, more than the 10000 allowed"},
      {"manifest selects nothing",
       [](Machine& m) {
         // The line parses, but its package is not one the player needs. Nothing is unpacked, and
         // the content check at the end reports the first thing it misses.
         write_test_file(m.release / "LinuxPlayer64/manifest.txt", "version-1-linux\nother other 5 -\n");
       },
       UpdateError::unpack("VelkinPlayerBeta is missing"), "could not unpack VelkinPlayerBeta is missing"},
      {"package does not match its hash",
       [](Machine& m) {
         const fs::path archive = m.release / "version-1-linux/content.zip";
         // Bytes added to the end change the digest while the manifest keeps the old one, so the
         // package is refused before its contents count.
         write_test_file(archive, read_test_file(archive) + "tampered");
       },
       UpdateError::hash("content"), "content did not match its hash"},
      {"content is missing after the install",
       [](Machine& m) {
         auto plan = testing::client_release("version-1-linux");
         auto& entries = testing::package(plan, "content").entries;
         // The release is written again without the fonts, so the archive matches its hash and
         // unpacks without error. The check after unpacking is what finds the folder missing.
         std::erase_if(entries, [](const testing::ZipEntry& e) { return e.name.starts_with("fonts/"); });
         testing::write_release(m.release, plan);
       },
       UpdateError::unpack("content/fonts is missing"), "could not unpack content/fonts is missing"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Machine machine;
    testing::write_release(machine.release, testing::client_release("version-1-linux"));
    test.arrange(machine);
    const auto result = machine.install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.error);
    EXPECT_EQ(result.error().display(), test.display);
    // Without the channel's manifest copy the folder does not count as complete, so a later launch
    // installs again rather than starting what is there.
    EXPECT_FALSE(fs::exists(machine.version_folder("version-1-linux") / "LinuxPlayer64.manifest"));
    // A failed install must neither report the version as installed nor call the replace callback.
    EXPECT_EQ(
        std::count_if(machine.reporter.events.begin(), machine.reporter.events.end(),
                      [](const std::string& e) { return e.starts_with("installed") || e.starts_with("replace"); }),
        0);
  }
}

// Bytes that do not compress.
std::string noise_text(int seed, std::size_t size) {
  std::string text(size, '\0');
  // Unsigned arithmetic wraps around, so this is well defined, and the same seed gives the same
  // bytes at each call. That makes the sounds of two releases identical entries.
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  // The bits from 16 up are used, because the low bits of such a generator repeat after a short
  // period and could be compressed.
  for (char& c : text) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return text;
}

// Text that compresses, and differently at each level of the compressor.
std::string script_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += fmt::format("local v{} = load(\"asset{}.tex\")\n", i * 7 % 1000, i);
  return text;
}

// The client release as our packer writes it, with asset files large enough that a few changed ones are a
// small part of their package.
testing::ReleaseSpec packed_release(const std::string& version, const std::string& build, const std::string& stone) {
  // Between two releases made here the version, the build and the stone texture can differ, and
  // the scripts and sounds come out the same. A test that changes the stone therefore gets a
  // content package with one changed entry among many unchanged ones.
  auto plan = testing::client_release(version, build);
  plan.packed = true;
  auto& content = testing::package(plan, "content").entries;
  for (auto& entry : content) {
    if (entry.name == "textures/stone.tex") entry.contents = stone;
  }
  // Module i has 3000 + i lines, so the four differ from each other. A later test relies on
  // module1 being script_text(3001).
  for (int i = 0; i < 4; ++i) content.push_back({fmt::format("scripts/module{}.lua", i), script_text(3000 + i)});
  // Four times 100,000 bytes that do not compress keep the package large, so that fetching it by
  // parts clearly costs less than fetching it whole.
  for (int i = 0; i < 4; ++i) content.push_back({fmt::format("sounds/sound{}.ogg", i), noise_text(i, 100'000)});
  return plan;
}

bool no_partials_left(const fs::path& root) {
  // The Downloads folder may stay, as long as no partial is left in it.
  return !fs::exists(root / "Downloads") || fs::is_empty(root / "Downloads");
}

std::uint64_t inode_of(const fs::path& path) {
  // Hard links to one file share its inode number, so equal numbers before and after an upgrade
  // show a file that was linked rather than copied. A path that cannot be read gives 0.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(Install, AnUpgradeFetchesOnlyTheChangedEntriesOfAPackageAnOlderVersionInstalled) {
  Machine machine;
  machine.options.fetch_ranges = machine.server.range_fetcher();
  machine.options.weigh_the_link = false;  // the fake server is faster than any rebuild
  testing::write_release(machine.release, packed_release("version-1-linux", "build-1", std::string(5000, 's')));
  ASSERT_TRUE(machine.install().has_value());
  const fs::path old_folder = machine.version_folder("version-1-linux");
  EXPECT_TRUE(fs::exists(old_folder / ".content.directory"));
  // Taken before the upgrade, because the old version folder is removed at its end.
  const std::uint64_t module_inode = inode_of(old_folder / "content/scripts/module0.lua");
  const std::uint64_t shader_inode = inode_of(old_folder / "shaders/basic.glsl");

  const auto manifests =
      testing::write_release(machine.release, packed_release("version-2-linux", "build-2", std::string(7000, 't')));
  const auto result = machine.install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = machine.version_folder("version-2-linux");

  // content came by its changed entry and its directory (the tiny executables came whole with the read of
  // their directories, by range or not), and the unchanged asset packages were taken over.
  const auto whole = machine.server.packages();
  // Content must not be among the packages fetched whole; otherwise the small number of range
  // bytes below would prove nothing.
  EXPECT_EQ(std::ranges::find(whole, "content"), whole.end());
  const auto ranges = machine.server.range_bytes();
  ASSERT_TRUE(ranges.contains("content"));
  std::uint64_t content_size = 0;
  for (const auto& entry : manifests.at("LinuxPlayer64").entries) {
    if (entry.name == "content") content_size = entry.size;
  }
  // The four sounds alone are 400,000 bytes in the archive. Staying below a quarter of its size
  // shows that the bulk came from the installed version.
  EXPECT_LT(ranges.at("content"), content_size / 4);
  EXPECT_EQ(read_test_file(folder / "content/textures/stone.tex"), std::string(7000, 't'));
  EXPECT_EQ(inode_of(folder / "content/scripts/module0.lua"), module_inode) << "linked, not copied";
  EXPECT_EQ(inode_of(folder / "shaders/basic.glsl"), shader_inode) << "an unchanged package is linked too";
  // The old folder is gone by now, yet the linked files are still complete, since the data of a
  // hard link lives on until its last name is removed.
  EXPECT_TRUE(check_content(folder));
  EXPECT_TRUE(fs::exists(folder / ".content.directory"));
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_TRUE(no_partials_left(machine.root));
  EXPECT_THAT(machine.reporter.notes, ::testing::Contains(::testing::StartsWith("content: differential, ")));
  EXPECT_THAT(machine.reporter.notes, ::testing::Contains(::testing::StartsWith("shaders: reused")));

  // The progress counts what was fetched: every range, and the packages downloaded whole, less what they
  // held already from the reading of their directories.
  std::uint64_t fetched = 0;
  // The ranges of a package that was downloaded whole afterwards are left out, as its full size is
  // added below. A package of 900 bytes with 200 already read by range counts as 900, not 1100.
  for (const auto& [package, bytes] : ranges) {
    if (std::ranges::find(whole, package) == whole.end()) fetched += bytes;
  }
  for (const auto& entry : manifests.at("LinuxPlayer64").entries) {
    if (std::ranges::find(whole, entry.name) != whole.end()) fetched += entry.size;
  }
  // Searched from the back, so the first hit is the last report. There the bytes done and the
  // total must be equal, or the progress would end short of its goal or beyond it.
  const auto last_progress = std::ranges::find_if(machine.reporter.events.rbegin(), machine.reporter.events.rend(),
                                                  [](const std::string& e) { return e.starts_with("progress"); });
  ASSERT_NE(last_progress, machine.reporter.events.rend());
  EXPECT_EQ(*last_progress, fmt::format("progress {}/{}", fetched, fetched));

  // The same folder as a fresh install of version 2 would make.
  Machine fresh;
  testing::write_release(fresh.release, packed_release("version-2-linux", "build-2", std::string(7000, 't')));
  ASSERT_TRUE(fresh.install().has_value());
  for (const auto& item : fs::recursive_directory_iterator(fresh.version_folder("version-2-linux"))) {
    const fs::path relative = fs::relative(item.path(), fresh.version_folder("version-2-linux"));
    if (item.is_regular_file()) {
      EXPECT_EQ(read_test_file(folder / relative), read_test_file(item.path())) << relative;
    }
  }
}

TEST(Install, ADifferentialThatCannotProveTheDigestFallsBackToAWholeDownload) {
  struct Case {
    std::string what;
    std::function<void(Machine&)> arrange;
    std::optional<std::string> failure;  // the install's error, when even the whole download cannot succeed
  };
  const std::vector<Case> cases = {
      {"a compressor that drifted", [](Machine& m) { m.options.rebuild.compression_level = 1; }, std::nullopt},
      {"a server that alters its range answers", [](Machine& m) { m.server.corrupt_ranges = true; }, std::nullopt},
      {"a server that alters everything",
       [](Machine& m) {
         m.server.corrupt_ranges = true;
         const fs::path archive = m.release / "version-2-linux/content.zip";
         std::string bytes = read_test_file(archive);
         // This spoils the archive itself, and not just the range answers, so the whole download
         // that follows fails its hash too and the error reaches the caller.
         bytes[0] ^= 0x20;
         write_test_file(archive, bytes);
       },
       "content did not match its hash"},
      {"a manifest giving a prefix of the digest",
       [](Machine& m) {
         const fs::path manifest = m.release / "LinuxPlayer64/manifest.txt";
         auto parsed = parse_manifest(read_test_file(manifest));
         for (auto& entry : parsed->entries) {
           // Eight characters are enough for a whole download to pass, as the case succeeds, but
           // not to prove an archive that was put together from parts.
           if (entry.name == "content") entry.hash.resize(8);
         }
         write_test_file(manifest, render_manifest(*parsed));
       },
       std::nullopt},
      {"an older version without the directory",
       [](Machine& m) { fs::remove(m.version_folder("version-1-linux") / ".content.directory"); }, std::nullopt},
      {"an older version that is not complete",
       [](Machine& m) { fs::remove(m.version_folder("version-1-linux") / "LinuxPlayer64.manifest"); }, std::nullopt},
      {"an installed file edited since", [](Machine& m) {
         // The installed file no longer holds what its package brought. The check of module1 at
         // the end of the loop makes sure that the edit does not travel into the new version.
         write_test_file(m.version_folder("version-1-linux") / "content/scripts/module1.lua", "-- mine\n");
       }, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Machine machine;
    machine.options.fetch_ranges = machine.server.range_fetcher();
    machine.options.weigh_the_link = false;
    testing::write_release(machine.release, packed_release("version-1-linux", "build-1", std::string(5000, 's')));
    ASSERT_TRUE(machine.install().has_value());
    testing::write_release(machine.release, packed_release("version-2-linux", "build-2", std::string(7000, 't')));
    // Runs between the second release and its install, so a case can change either the installed
    // old version or what the server is about to give.
    test.arrange(machine);
    const auto result = machine.install();
    const auto packages = machine.server.packages();
    // The sign of the fallback: whatever was tried before, content was in the end asked for as a
    // whole package.
    EXPECT_NE(std::ranges::find(packages, "content"), packages.end());
    if (test.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *test.failure);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const fs::path folder = machine.version_folder("version-2-linux");
    EXPECT_EQ(read_test_file(folder / "content/textures/stone.tex"), std::string(7000, 't'));
    EXPECT_EQ(read_test_file(folder / "content/scripts/module1.lua"), script_text(3001));
    EXPECT_TRUE(no_partials_left(machine.root));
  }
}

// A reporter that holds each package's progress report until the download of the package after it has
// begun (or ten seconds have passed), and notes which packages were started and not yet finished (their
// progress reported) whenever a download began.
class PipelineWatch final : public Reporter {
 public:
  explicit PipelineWatch(std::vector<std::string> packages) : packages_(std::move(packages)) {}

  // Two downloads may begin at once and call in either order, so what is held is taken in manifest order:
  // the packages begun, less the ones whose progress was reported (which comes in manifest order).
  void download_begins(std::string_view package) {
    const std::lock_guard lock(mutex_);
    began_.emplace_back(package);
    std::vector<std::string> held;
    // Packages before reported_ are done and skipped. With A, B and C in the manifest, A reported,
    // and C begun before B, the start of B records B and C, in that order.
    for (std::size_t i = reported_; i < packages_.size(); ++i) {
      if (std::ranges::find(began_, packages_[i]) != began_.end()) held.push_back(packages_[i]);
    }
    held_when_begun_.push_back(std::move(held));
    changed_.notify_all();
  }
  void stage(std::string_view) override {}
  void installed(std::string_view, const fs::path&) override {}
  void progress(std::uint64_t, std::uint64_t) override {
    // Blocks the thread that reports, which holds the install back at this package. The wait
    // releases the mutex, so download_begins can still enter and wake it.
    std::unique_lock lock(mutex_);
    const std::size_t reported = reported_ + 1;
    // After package number n is done, the wait is for more than n starts: for the first package, a
    // second one must have begun. The last package has none after it and is not waited for, so
    // overlapped_ gets one entry fewer than there are packages.
    if (reported < packages_.size()) {
      overlapped_.push_back(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return began_.size() > reported; }));
    }
    // Raised after the wait and not before, so a package whose report is being held still counts
    // as in memory for the downloads that begin meanwhile.
    reported_ = reported;
  }

  // The test reads the members below without locking, which is fine once install() has returned
  // and its downloads are over.
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<std::string> packages_;
  std::size_t reported_ = 0;
  std::vector<std::string> began_;
  std::vector<std::vector<std::string>> held_when_begun_;  // per download: the packages it joined in memory
  std::vector<bool> overlapped_;  // per package: the next download had begun before it was done
};

TEST(Install, PackagesDownloadWhileOthersUnpackWithinTheTwoLargestPackages) {
  Machine machine;
  const auto manifest =
      testing::write_release(machine.release, testing::client_release("version-1-linux"))["LinuxPlayer64"];
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& entry : manifest.entries) sizes[entry.name] = entry.size;
  std::vector<std::uint64_t> largest;
  for (const auto& name : player_packages) largest.push_back(sizes[name]);
  std::ranges::sort(largest, std::greater<>());
  // The limit under test: packages downloading or waiting to be unpacked may together be as large
  // as the two largest, so that one can be fetched while another is unpacked.
  const std::uint64_t bound = largest[0] + largest[1];

  PipelineWatch watch(player_packages);
  machine.server.before_package = [&](std::string_view package, std::stop_token) { watch.download_begins(package); };
  const auto result = install(machine.root, Target::Player, base, machine.server.manifest_fetcher(),
                              machine.server.package_fetcher(), watch, [](const fs::path&) {});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(sorted(watch.began_), sorted(player_packages));
  // One true for each package but the last. A false would mean that ten seconds passed without the
  // next download starting, so downloading and unpacking took turns.
  EXPECT_EQ(watch.overlapped_, std::vector<bool>(player_packages.size() - 1, true));
  // The packages started and not yet done with never add up to more than the two largest, unless one
  // alone. The oldest one here may already be unpacked, its report held by the watch, so it is left out.
  for (std::size_t k = 0; k < watch.held_when_begun_.size(); ++k) {
    const auto& held = watch.held_when_begun_[k];
    std::uint64_t total = 0;
    for (std::size_t i = 1; i < held.size(); ++i) total += sizes[held[i]];
    EXPECT_LE(total, bound) << watch.began_[k] << " joined " << held.size() << " packages";
  }
  EXPECT_TRUE(fs::exists(machine.version_folder("version-1-linux") / "LinuxPlayer64.manifest"));
}

// Bytes that no compression shrinks, so that an archive's size is about its contents'.
std::string incompressible(std::size_t size, unsigned seed) {
  // The output of mt19937 is fixed by the C++ standard, so a call with the same size and seed
  // gives the same bytes again, which is how the unpacked file is checked at the end of the next
  // test.
  std::mt19937 generator(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

// Once the downloads have run a while, a package that the bound holds back is fetched into its partial
// ahead of its turn, and its download then takes the bytes from there. Here content and platformcontent,
// the two largest, fill the bound while content's download stalls for three seconds, so shaders waits.
TEST(Install, APackageTheBoundHoldsBackIsFetchedAheadIntoItsPartial) {
  Machine machine;
  auto plan = testing::client_release("version-1-linux");
  // The sizes set up the bound: 60,000 and 50,000 bytes are the two largest and fill it together,
  // so the 20,000 of shaders do not fit until one of them is done.
  testing::package(plan, "content").entries.push_back({"big.bin", incompressible(60'000, 1)});
  testing::package(plan, "platformcontent").entries.push_back({"big.bin", incompressible(50'000, 2)});
  testing::package(plan, "shaders").entries.push_back({"big.bin", incompressible(20'000, 3)});
  const auto manifest = testing::write_release(machine.release, plan)["LinuxPlayer64"];

  std::mutex mutex;
  bool content_stalled = true;
  bool shaders_ahead_during_stall = false;
  std::vector<std::string> events;
  machine.server.before_package = [&](std::string_view package, std::stop_token) {
    if (package != "content") return;
    // Slept without holding the mutex; the range fetcher below must be able to read the flag
    // during these three seconds, or it would see it after the stall had ended.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::lock_guard lock(mutex);
    content_stalled = false;
  };
  const auto ranges = machine.server.range_fetcher();
  machine.options.fetch_ranges = [&](std::string_view base_url, std::string_view version, std::string_view package,
                                     std::uint64_t size, std::span<const ByteRange> wanted, PartialDownload& partial,
                                     std::stop_token stop) {
    {
      const std::lock_guard lock(mutex);
      // Notes whether content was still out at the time of the request for shaders. If shaders
      // were fetched in its normal turn, content would have arrived and this would be false.
      if (package == "shaders") shaders_ahead_during_stall = content_stalled;
    }
    return ranges(base_url, version, package, size, wanted, partial, stop);
  };
  const auto whole = machine.server.package_fetcher();
  const PackageFetcher resuming = [&](std::string_view base_url, std::string_view version, std::string_view package,
                                      std::uint64_t size, PartialDownload* partial,
                                      std::stop_token stop) -> std::expected<Bytes, UpdateError> {
    {
      const std::lock_guard lock(mutex);
      // Begin and end are logged separately, under a lock that is not held during the fetch
      // itself, so that two downloads can still overlap.
      events.push_back(fmt::format("{} begins", package));
    }
    auto bytes = whole(base_url, version, package, size, partial, stop);
    const std::lock_guard lock(mutex);
    events.push_back(fmt::format("{} ends", package));
    return bytes;
  };
  const auto result = install(machine.root, Target::Player, base, machine.server.manifest_fetcher(), resuming,
                              machine.reporter, [](const fs::path&) {}, machine.options);
  ASSERT_TRUE(result.has_value()) << result.error().display();

  EXPECT_TRUE(shaders_ahead_during_stall);
  const auto shaders = std::ranges::find(manifest.entries, "shaders", &ManifestEntry::name);
  ASSERT_NE(shaders, manifest.entries.end());
  // The map has one entry with the full size of the archive: shaders was read ahead completely and
  // without fetching any byte twice, and no other package was read by range.
  EXPECT_EQ(machine.server.range_bytes(), (std::map<std::string, std::uint64_t>{{"shaders", shaders->size}}));
  // Held whole in its partial, it was checked and unpacked from there: its download was never asked for it.
  EXPECT_NE(std::ranges::find(events, "content ends"), events.end());
  EXPECT_EQ(std::ranges::find(events, "shaders begins"), events.end());
  EXPECT_EQ(read_test_file(machine.version_folder("version-1-linux") / "shaders/big.bin"), incompressible(20'000, 3));
  EXPECT_TRUE(no_partials_left(machine.root));
}

TEST(Install, AFailureStopsTheDownloadAheadAndEndsTheInstallAtOnce) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  // The client's archive is no archive, and without a hash nothing notices before unpacking.
  write_test_file(machine.release / "version-1-linux/client.zip", "<html>502 Bad Gateway</html>");
  const fs::path manifest = machine.release / "LinuxPlayer64/manifest.txt";
  std::string text = read_test_file(manifest);
  // The newline and the space around the name make this match the package's own line and not a
  // name that merely contains it.
  const auto line = text.find("\nclient ");
  ASSERT_NE(line, std::string::npos);
  const auto line_end = text.find('\n', line + 1);
  // The hash is the last token of the line, so it starts just after the last space before the
  // line's end.
  const auto hash_start = text.rfind(' ', line_end) + 1;
  text.replace(hash_start, line_end - hash_start, "-");
  write_test_file(manifest, text);

  // The download after it waits for its stop, or twenty seconds.
  std::atomic<bool> stopped = false;
  machine.server.before_package = [&](std::string_view package, std::stop_token stop) {
    if (package != "content") return;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any never;
    // Nothing notifies this condition and its predicate is always false, so the wait ends by the
    // stop or after twenty seconds. It then returns false in both cases; asking the token tells
    // them apart.
    stopped = never.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) || stop.stop_requested();
  };
  const auto result = machine.install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::unpack("the archive: Not a zip archive"));
  EXPECT_TRUE(stopped);
  const auto asked = machine.server.packages();
  // These three must have been asked for, each once. The packages after them are left open, as the
  // timing decides whether another download began before the stop.
  for (const std::string name : {"bootstrapper", "client", "content"}) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), name), 1) << name;
  }
  // Packages are finished in manifest order, so the one before the broken archive is complete and
  // keeps its marker, and the broken one gets none. A later launch can tell from this what is left
  // to do.
  EXPECT_TRUE(fs::exists(machine.version_folder("version-1-linux") / ".bootstrapper.unpacked"));
  EXPECT_FALSE(fs::exists(machine.version_folder("version-1-linux") / ".client.unpacked"));
}

TEST(Install, ALaunchCutOffKeepsThePackagesItFinishedForTheNextLaunchOfThatVersion) {
  Machine machine;
  testing::write_release(machine.release, testing::client_release("version-1-linux"));
  const fs::path archive = machine.release / "version-1-linux/content.zip";
  const std::string good = read_test_file(archive);
  // Content is third in the manifest. The launch fails there, after bootstrapper and client were
  // unpacked and marked.
  write_test_file(archive, good + "tampered");
  ASSERT_FALSE(machine.install().has_value());

  // The next launch of the same version takes only what the first did not finish.
  write_test_file(archive, good);
  ASSERT_TRUE(machine.install().has_value());
  // The markers of the finished packages are believed because the folder has no manifest copy for
  // any channel yet, which makes it an install that was cut off.
  EXPECT_EQ(machine.server.packages(), sorted({"content", "platformcontent", "shaders"}));
  EXPECT_THAT(machine.reporter.notes, ::testing::Contains("client: unpacked by an earlier launch"));
  EXPECT_TRUE(check_content(machine.version_folder("version-1-linux")));

  // A folder complete for another channel is no cut-off launch: the studio unpacks the shared packages again.
  ASSERT_TRUE(machine.install(Target::Studio).has_value());
  EXPECT_EQ(machine.server.packages(), sorted({"bootstrapper", "studio", "content", "platformcontent", "shaders",
                                               "builtinplugins"}));
}

TEST(Install, ManifestThatSelectsNothingStillConfigures) {
  Machine machine;
  write_test_file(machine.release / "LinuxPlayer64/manifest.txt", "version-1-linux\n");
  ASSERT_FALSE(machine.install().has_value());
  // The configuring stage is reached although there was nothing to unpack. The install fails in
  // the check after it, so no installed event follows.
  EXPECT_EQ(machine.reporter.events,
            (std::vector<std::string>{"stage Connecting to Velkin...", "stage Installing Velkin ...",
                                      "stage Configuring Velkin..."}));
}

// True when some process waits for a flock on the file: /proc/locks marks waiters with "->".
bool someone_waits_for(const fs::path& lock_file) {
  struct stat info {};
  if (::stat(lock_file.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // Lines without the arrow describe holders, and other kinds of lock can appear in the list
    // too, so both marks are required.
    if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      const auto colon = field.rfind(':');
      // The file is given as major:minor:inode, such as 08:01:1234, the field with exactly two
      // colons. The part after the last one is compared with the inode of the lock file.
      if (std::count(field.begin(), field.end(), ':') == 2 && field.substr(colon + 1) == std::to_string(info.st_ino)) {
        return true;
      }
    }
  }
  return false;
}

TEST(Install, TwoLaunchesAtOnceTakeTurns) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to watch the lock with";
  Machine first;
  testing::write_release(first.release, testing::client_release("version-1-linux"));
  FakeServer second_server(first.release);
  testing::RecordingReporter second_reporter;

  // The first launch stops in its first download until the second one is seen waiting for the lock.
  std::promise<void> downloading, go_on;
  // Shared, because the hook that waits on it is stored in a std::function, which needs a callable
  // that can be copied; a plain future cannot be. The once_flag below sits in a shared_ptr for the
  // same reason.
  auto go_on_signal = go_on.get_future().share();
  first.server.before_package = [&, once = std::make_shared<std::once_flag>()](std::string_view, std::stop_token) {
    // Two downloads may come here at once, and a second set_value would throw. call_once lets one
    // of them signal and wait, holds back others that arrive meanwhile, and lets later ones pass
    // freely.
    std::call_once(*once, [&] {
      downloading.set_value();
      go_on_signal.wait();
    });
  };
  std::thread first_launch([&] { EXPECT_TRUE(first.install().has_value()); });
  downloading.get_future().wait();

  std::expected<fs::path, UpdateError> second_result = std::unexpected(UpdateError::io("not run"));
  std::thread second_launch([&] {
    second_result = install(first.root, Target::Player, base, second_server.manifest_fetcher(),
                            second_server.package_fetcher(), second_reporter, [](const fs::path&) {});
  });
  bool waiting = false;
  // Asks up to 10,000 times with a millisecond between, so a second launch that never waits ends
  // the loop after some ten seconds and does not hang the test.
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = someone_waits_for(first.root / "install.lock");
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These are EXPECT and not ASSERT, because leaving the function here would destroy threads that
  // are still joinable, which ends the whole program. The first launch must also be released
  // before it can be joined.
  EXPECT_TRUE(waiting);
  // While it waits the second launch has asked for nothing: the lock is taken before the manifest
  // is fetched, so it will judge the state that the first launch leaves behind.
  EXPECT_TRUE(second_server.requests().empty());
  go_on.set_value();
  first_launch.join();
  second_launch.join();

  ASSERT_TRUE(second_result.has_value()) << second_result.error().display();
  // By its turn the release is installed, so the second launch asks for the manifest, finds it
  // current and downloads no package.
  EXPECT_EQ(second_server.requests(), std::vector<std::string>{"manifest LinuxPlayer64"});
  EXPECT_EQ(second_reporter.events,
            (std::vector<std::string>{"stage Connecting to Velkin...", "stage Waiting for another launch to finish...",
                                      "installed version-1-linux"}));
}

// A program with release keys: the signature decides before anything of the manifest is used, the fast
// path included, and the signing time of what was installed is the least the next one may have.
TEST(Install, ASignedReleaseIsCheckedFirstAndItsSigningTimeRecorded) {
  Machine machine;
  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  const SigningKey key = *SigningKey::from_seed(seed);
  const std::vector<PublicKey> keys{key.public_key()};
  const fs::path served = machine.release / "LinuxPlayer64";
  // Signs whatever manifest is being served at the moment, for this channel and the given time. It
  // has to be called after write_release, as a signature made before would belong to the old text.
  const auto sign = [&](std::string_view when) {
    const auto signature = key.sign("LinuxPlayer64", *parse_signing_time(when), std::nullopt,
                                    read_test_file(served / "manifest.txt"));
    write_test_file(served / "manifest.sig", render_signature_file(*signature));
  };
  // Three parts: the accepted keys, the fetcher of the signature file and the clock. The fetcher
  // answers with an empty optional when there is no file, which is not a failure to fetch. The
  // clock stands still a few days after the signatures, so the result does not depend on the day
  // the test is run.
  const ReleaseTrust trust{keys,
                           [&](std::string_view, Target) -> std::expected<std::optional<std::string>, UpdateError> {
                             auto text = read_text_file(served / "manifest.sig");
                             return text ? std::optional(*text) : std::nullopt;
                           },
                           [] { return *parse_signing_time("2026-12-20T00:00:00Z"); }};
  const auto install = [&] {
    machine.reporter.events.clear();
    machine.server.clear();
    return velkin::install(machine.root, Target::Player, base, machine.server.manifest_fetcher(),
                           machine.server.package_fetcher(), machine.reporter, [](const fs::path&) {},
                           [&] {
                             InstallOptions options;
                             options.trust = trust;
                             return options;
                           }());
  };
  const fs::path first = machine.version_folder("version-1-linux");

  testing::write_release(machine.release, testing::client_release("version-1-linux", "build-1"));
  sign("2026-12-10T00:00:00Z");
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(read_test_file(first / "LinuxPlayer64.signed"), "2026-12-10T00:00:00Z\n");

  // The same manifest with an older signature: refused on the fast path.
  sign("2026-12-09T23:59:59Z");
  EXPECT_EQ(install(), std::unexpected(UpdateError::signature("the manifest was signed before the installed version")));
  EXPECT_EQ(machine.reporter.events, std::vector<std::string>{"stage Connecting to Velkin..."});

  // A new release without a signature: nothing downloaded, nothing made, the installed version as it was.
  testing::write_release(machine.release, testing::client_release("version-2-linux", "build-2"));
  // The signature left from the first release would not fit the new manifest. Removing it tests
  // the case of no signature rather than that of a wrong one.
  fs::remove(served / "manifest.sig");
  EXPECT_EQ(install(), std::unexpected(UpdateError::signature("the manifest is not signed")));
  EXPECT_EQ(machine.server.requests(), std::vector<std::string>{"manifest LinuxPlayer64"});
  EXPECT_FALSE(fs::exists(machine.version_folder("version-2-linux")));
  // The refused release left the installed version complete, so it can still be started.
  EXPECT_TRUE(completed_channel_copy(first, Target::Player).has_value());

  sign("2026-12-11T00:00:00Z");
  ASSERT_TRUE(install().has_value());
  // The new folder carries its own signing time, which matters because the old folder, and the
  // record in it, is removed by the upgrade.
  EXPECT_EQ(read_test_file(machine.version_folder("version-2-linux") / "LinuxPlayer64.signed"), "2026-12-11T00:00:00Z\n");
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
}  // namespace velkin
