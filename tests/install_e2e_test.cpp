// Installs from nginx with the real downloader: what arrives on disk and which requests it took.
// One nginx serves the whole suite; every test publishes its own release folder under a path named after
// the test ("/<test>/deploy/..."), so the tests neither share files nor see each other's requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "release/manifest.hpp"
#include "support/nginx.hpp"
#include "support/recording_reporter.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"
#include "update/content_check.hpp"
#include "update/fetch.hpp"
#include "update/install.hpp"

namespace velkin {
namespace {

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

namespace fs = std::filesystem;
using testing::NginxOptions;
using testing::SharedNginx;
using testing::site_per_folder_config;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

std::string incompressible(std::size_t size) {
  std::mt19937_64 generator(11);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, sizeof word);
  }
  return bytes;
}

// More than two ranges of bytes that do not compress, so that the content package spans three ranges.
const std::string& large_texture() {
  static const std::string texture = incompressible(9 * 1024 * 1024);
  return texture;
}

// The player release of the release builder with a 9 MiB texture added to its content package.
testing::ReleaseSpec release_with_large_content(const std::string& version, const std::string& build) {
  auto plan = testing::client_release(version, build);
  testing::package(plan, "content").entries.push_back({"textures/large.tex", large_texture(), 0100644, false});
  return plan;
}

// A texture of incompressible bytes that differs with `seed`.
std::string texture(unsigned seed, std::size_t size = 200 * 1024) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The player release as our packer writes it, its content package about 1.5 MB: a 200 KB texture that
// releases change, four 300 KB sounds and four scripts that stay.
testing::ReleaseSpec packed_release(const std::string& version, const std::string& build, unsigned stone_seed) {
  auto plan = testing::client_release(version, build);
  plan.packed = true;
  auto& content = testing::package(plan, "content").entries;
  for (auto& entry : content) {
    if (entry.name == "textures/stone.tex") entry.contents = texture(stone_seed);
  }
  for (unsigned i = 0; i < 4; ++i) content.push_back({fmt::format("sounds/sound{}.ogg", i), texture(100 + i, 300 * 1024)});
  for (int i = 0; i < 4; ++i) {
    std::string script;
    for (int line = 0; line < 2000; ++line) script += fmt::format("local v{} = load(\"asset{}.tex\")\n", line, i);
    content.push_back({fmt::format("scripts/module{}.lua", i), script});
  }
  return plan;
}

struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

// Where each entry of an archive lies (local header, name, extra field and data), read from its local
// headers; and where the directory begins, in "".
std::map<std::string, Span> entry_spans(const std::string& archive) {
  std::map<std::string, Span> spans;
  std::size_t at = 0;
  while (at + 30 <= archive.size() && little_endian(archive, at, 4) == 0x04034b50) {
    const std::size_t name = little_endian(archive, at + 26, 2);
    const std::size_t extra = little_endian(archive, at + 28, 2);
    const std::size_t end = at + 30 + name + extra + little_endian(archive, at + 18, 4);
    spans[archive.substr(at + 30, name)] = {at, end};
    at = end;
  }
  spans[""] = {at, archive.size()};
  return spans;
}

// The byte range a line of nginx's log of bytes sent asked for ("... bytes=<first>-<last>").
Span asked_range(const std::string& line) {
  const auto equals = line.rfind("bytes=");
  const auto dash = line.find('-', equals);
  return {std::stoull(line.substr(equals + 6, dash - equals - 6)), std::stoull(line.substr(dash + 1)) + 1};
}

// Every file below a folder by its path relative to it, with its contents and whether it is executable.
std::map<std::string, std::pair<std::string, bool>> listing(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, bool>> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(item.path(), folder).string();
    if (item.is_directory()) {
      files[relative + "/"] = {};
    } else {
      const bool executable = (item.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      files[relative] = {read_test_file(item.path()), executable};
    }
  }
  return files;
}

class NginxInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxOptions options;
    options.release = server_.releases() / "unused";
    options.extra_server_config = site_per_folder_config(server_.releases());
    server_.start(std::move(options));
  }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "nginx is not installed";
  }

  // The release folder that this test publishes at base_url().
  fs::path release() const { return server_.releases() / site(); }
  std::string base_url() const { return fmt::format("{}/{}", server_->base_url(), site()); }

  // This test's requests in nginx's access log ("<request line> <status> <range>"), from the `skip`-th
  // on, once at least `count` of those are there: nginx logs a request as it finishes it, which can be a
  // moment after the client has read the last byte.
  std::vector<std::string> requests(std::size_t skip, std::size_t count) const {
    const std::string mine = fmt::format(" /{}/deploy/", site());
    std::vector<std::string> lines;
    for (int wait = 0; wait < 500; ++wait) {
      lines = server_->requests();
      std::erase_if(lines, [&](const std::string& line) { return line.find(mine) == std::string::npos; });
      if (lines.size() >= skip + count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    // Ranges of one package, and two packages, are in flight at once and logged as they end: one install's
    // requests are compared as a sorted list.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The access log line of one ranged request of this test.
  std::string request(std::string_view path, std::uint64_t first = 0) const {
    return fmt::format("GET /{}/deploy/{} HTTP/1.1 206 bytes={}-{}", site(), path, first, first + 4194303);
  }

  // What installing the player of release_with_large_content asks of an empty install root, in order.
  std::vector<std::string> fresh_install_requests(std::string_view version) const {
    return {
        request("LinuxPlayer64/manifest.txt"),
        request(fmt::format("{}/bootstrapper.zip", version)),
        request(fmt::format("{}/client.zip", version)),
        request(fmt::format("{}/content.zip", version)),
        request(fmt::format("{}/content.zip", version), 4194304),
        request(fmt::format("{}/content.zip", version), 8388608),
        request(fmt::format("{}/platformcontent.zip", version)),
        request(fmt::format("{}/shaders.zip", version)),
    };
  }

  std::expected<fs::path, UpdateError> install() { return install_into(root.path()); }

  // An install as the program runs it: with `options`, and below another root when asked.
  std::expected<fs::path, UpdateError> install_into(const fs::path& install_root, const InstallOptions& options = {}) {
    reporter.events.clear();
    reporter.notes.clear();
    return velkin::install(
        install_root, Target::Player, base_url(),
        [](std::string_view base, Target target) { return fetch_manifest(base, target); },
        [](std::string_view base, std::string_view version, std::string_view package, std::uint64_t size,
           PartialDownload* partial, std::stop_token stop) {
          return fetch_package(base, version, package, size, partial, std::move(stop));
        },
        reporter, [this](const fs::path& folder) { reporter.events.push_back("replace " + folder.string()); },
        options);
  }

  // The program's options: changed packages that an older version installed may come by their changed entries.
  static InstallOptions differential_options() {
    InstallOptions options;
    options.fetch_ranges = [](std::string_view base, std::string_view version, std::string_view package,
                              std::uint64_t size, std::span<const ByteRange> ranges, PartialDownload& partial,
                              std::stop_token stop) {
      return fetch_package_ranges(base, version, package, size, ranges, partial, std::move(stop));
    };
    // Loopback is faster than any rebuild: weighed against it, every differential gives way to a whole download.
    options.weigh_the_link = false;
    return options;
  }

  // This test's lines of nginx's log of bytes sent ("<bytes> <request line> <status> <range>"), from the
  // `skip`-th on, once nginx has logged what was asked so far (it logs a request as it finishes it).
  std::vector<std::string> sent(std::size_t skip = 0) const {
    const std::string mine = fmt::format(" /{}/deploy/", site());
    const auto mine_only = [&] {
      auto lines = server_->sent();
      std::erase_if(lines, [&](const std::string& line) { return line.find(mine) == std::string::npos; });
      return lines;
    };
    auto lines = mine_only();
    for (int wait = 0; wait < 20; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto again = mine_only();
      if (again.size() == lines.size()) break;
      lines = std::move(again);
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    return lines;
  }
  // The bytes sent of one package of `version`, in lines of sent().
  static std::uint64_t package_bytes(const std::vector<std::string>& lines, std::string_view version,
                                     std::string_view package) {
    return testing::sent_bytes(lines, fmt::format("/{}/{}.zip ", version, package));
  }

  fs::path version_folder(std::string_view version) const { return root / "Versions" / version; }

  TempFolder root;
  testing::RecordingReporter reporter;

 private:
  static std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  static inline SharedNginx server_;
};


TEST_F(NginxInstall, InstallFetchesEachRangeOnceThenOnlyTheManifest) {
  const auto manifest = testing::write_release(release(), release_with_large_content("version-1-linux", "b1"));
  const Manifest& player = manifest.at("LinuxPlayer64");
  const auto result = install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = version_folder("version-1-linux");
  EXPECT_EQ(*result, folder);

  const std::uint64_t content_size = player.entries.at(2).size;
  ASSERT_GT(content_size, 2 * 4194304u);
  ASSERT_LE(content_size, 3 * 4194304u);
  const auto fresh = fresh_install_requests("version-1-linux");
  EXPECT_EQ(requests(0, fresh.size()), sorted(fresh));

  EXPECT_EQ(read_test_file(folder / "content/textures/large.tex"), large_texture());
  EXPECT_EQ(read_test_file(folder / "VelkinPlayerBeta"), "#!/bin/sh\necho VelkinPlayerBeta b1\n");
  EXPECT_NE(fs::status(folder / "VelkinPlayerBeta").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(check_content(folder).has_value());
  for (const auto& entry : player.entries) {
    EXPECT_EQ(read_test_file(folder / fmt::format(".{}.unpacked", entry.name)), entry.hash) << entry.name;
  }
  EXPECT_EQ(read_test_file(folder / "manifest.txt"), render_manifest(player));
  EXPECT_EQ(read_test_file(folder / "LinuxPlayer64.manifest"), render_manifest(player));
  EXPECT_EQ(read_test_file(folder / "AppSettings.xml"),
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<Settings>\n"
                        "\t<ContentFolder>content</ContentFolder>\n"
                        "\t<BaseUrl>{}</BaseUrl>\n"
                        "</Settings>\n",
                        base_url()));
  EXPECT_EQ(reporter.events.back(), "installed version-1-linux");

  const auto again = install();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, folder);
  EXPECT_EQ(requests(fresh.size(), 1), std::vector<std::string>{request("LinuxPlayer64/manifest.txt")});
  EXPECT_EQ(reporter.events, (std::vector<std::string>{"stage Connecting to Velkin...", "replace " + folder.string(),
                                                       "installed version-1-linux"}));
}

TEST_F(NginxInstall, UpgradeDownloadsOnlyTheExecutablesAndRemovesTheOldVersion) {
  testing::write_release(release(), release_with_large_content("version-1-linux", "b1"));
  ASSERT_TRUE(install().has_value());
  const auto fresh = fresh_install_requests("version-1-linux");
  ASSERT_EQ(requests(0, fresh.size()), sorted(fresh));

  testing::write_release(release(), release_with_large_content("version-2-linux", "b2"));
  const auto result = install();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path folder = version_folder("version-2-linux");
  EXPECT_EQ(reporter.events.at(1), "stage Upgrading Velkin ...");
  const std::vector<std::string> upgrade = {
      request("LinuxPlayer64/manifest.txt"),
      request("version-2-linux/bootstrapper.zip"),
      request("version-2-linux/client.zip"),
  };
  EXPECT_EQ(requests(fresh.size(), upgrade.size()), sorted(upgrade));
  EXPECT_EQ(read_test_file(folder / "VelkinPlayerBeta"), "#!/bin/sh\necho VelkinPlayerBeta b2\n");
  EXPECT_EQ(read_test_file(folder / "content/textures/large.tex"), large_texture());
  EXPECT_TRUE(check_content(folder).has_value());
  EXPECT_TRUE(fs::exists(folder / "LinuxPlayer64.manifest"));
  EXPECT_FALSE(fs::exists(version_folder("version-1-linux")));
}

TEST_F(NginxInstall, TamperedPackageFailsItsHashUntilTheServerIsMended) {
  const auto manifest = testing::write_release(release(), release_with_large_content("version-1-linux", "b1"));
  // One byte in the middle of the stored texture: the archive still opens, and only the hash check stops it
  // before any of it is unpacked.
  const fs::path archive = release() / "version-1-linux/content.zip";
  const std::string original = read_test_file(archive);
  std::string tampered = original;
  tampered[tampered.size() / 2] ^= 0x20;
  write_test_file(archive, tampered);

  const auto failed = install();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), UpdateError::hash("content"));
  EXPECT_EQ(failed.error().display(), "content did not match its hash");
  const fs::path folder = version_folder("version-1-linux");
  EXPECT_FALSE(fs::exists(folder / "LinuxPlayer64.manifest"));
  EXPECT_FALSE(fs::exists(folder / ".content.unpacked"));
  EXPECT_TRUE(std::none_of(reporter.events.begin(), reporter.events.end(),
                           [](const std::string& event) { return event.starts_with("installed"); }));
  // A package that arrived whole but wrong is not fetched again; only packages after it may have been on
  // their way when it failed.
  auto expected = fresh_install_requests("version-1-linux");
  expected.resize(6);
  const auto asked = requests(0, expected.size());
  for (const auto& line : expected) EXPECT_EQ(std::count(asked.begin(), asked.end(), line), 1) << line;
  for (const auto& line : asked) {
    const bool later = line.find("/platformcontent.zip ") != std::string::npos || line.find("/shaders.zip ") != std::string::npos;
    EXPECT_TRUE(later || std::ranges::find(expected, line) != expected.end()) << line;
  }

  write_test_file(archive, original);
  const auto mended = install();
  ASSERT_TRUE(mended.has_value()) << mended.error().display();
  EXPECT_EQ(read_test_file(folder / "LinuxPlayer64.manifest"), render_manifest(manifest.at("LinuxPlayer64")));
  EXPECT_EQ(read_test_file(folder / "content/textures/large.tex"), large_texture());
  EXPECT_EQ(reporter.events.back(), "installed version-1-linux");
}

TEST_F(NginxInstall, ADifferentialUpgradeFetchesOnlyTheChangedEntriesAndEqualsAFreshInstall) {
  testing::write_release(release(), packed_release("version-1-linux", "b1", 1));
  ASSERT_TRUE(install_into(root.path(), differential_options()).has_value());
  testing::write_release(release(), packed_release("version-2-linux", "b2", 2));
  const std::size_t before = sent().size();
  const auto result = install_into(root.path(), differential_options());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto lines = sent(before);

  // content came by its changed texture and its directory, read from the end of the archive.
  const std::string archive = read_test_file(release() / "version-2-linux/content.zip");
  const auto spans = entry_spans(archive);
  const Span changed = spans.at("textures/stone.tex");
  const std::uint64_t needed = changed.end - changed.begin + spans.at("").end - spans.at("").begin;
  const std::uint64_t fetched = package_bytes(lines, "version-2-linux", "content");
  EXPECT_GE(fetched, needed);
  EXPECT_LE(fetched, needed * 13 / 10) << "at most 1.3 times the changed entry and the directory";
  for (const auto& line : lines) {
    if (line.find("/content.zip ") == std::string::npos) continue;
    const Span asked = asked_range(line);
    // The directory is read by one range from the end, sized a little larger than the older one.
    if (asked.end == archive.size()) continue;
    for (const auto& [name, span] : spans) {
      if (name.empty() || name == "textures/stone.tex" || span.end - span.begin < 64 * 1024) continue;
      EXPECT_TRUE(asked.end <= span.begin || asked.begin >= span.end) << line << " asks for bytes of " << name;
    }
  }
  for (const char* unchanged : {"platformcontent", "shaders"}) {
    EXPECT_EQ(package_bytes(lines, "version-2-linux", unchanged), 0u) << unchanged;
  }
  EXPECT_THAT(reporter.notes, ::testing::Contains(::testing::StartsWith("content: differential, ")));

  // Byte for byte what a fresh install of version 2 makes, markers and kept directories included.
  const TempFolder fresh;
  ASSERT_TRUE(install_into(fresh.path()).has_value());
  EXPECT_EQ(listing(version_folder("version-2-linux")), listing(fresh / "Versions/version-2-linux"));
  EXPECT_FALSE(fs::exists(version_folder("version-1-linux")));
  EXPECT_FALSE(fs::exists(root / "Downloads"));
}

TEST_F(NginxInstall, AnUpgradeThatCannotProveADifferentialDownloadsWhole) {
  const fs::path served = release() / "version-2-linux/content.zip";
  struct Case {
    std::string what;
    std::function<void(InstallOptions&)> arrange;
    bool server_corrupts = false;
  };
  const std::vector<Case> cases = {
      {"a compressor that drifted", [](InstallOptions& options) { options.rebuild.compression_level = 1; }},
      {"a manifest giving a prefix of the digest",
       [&](InstallOptions&) {
         const fs::path manifest = release() / "LinuxPlayer64/manifest.txt";
         auto parsed = parse_manifest(read_test_file(manifest));
         for (auto& entry : parsed->entries) {
           if (entry.name == "content") entry.hash.resize(16);
         }
         write_test_file(manifest, render_manifest(*parsed));
       }},
      {"no older version", [&](InstallOptions&) { fs::remove_all(version_folder("version-1-linux")); }},
      {"a server that corrupts the archive",
       [&](InstallOptions&) {
         // A byte of the changed texture: the differential fetches it, and the whole download brings it too.
         std::string bytes = read_test_file(served);
         bytes[entry_spans(bytes).at("textures/stone.tex").end - 100] ^= 0x20;
         write_test_file(served, bytes);
       },
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::remove_all(root.path());
    testing::write_release(release(), packed_release("version-1-linux", "b1", 1));
    ASSERT_TRUE(install_into(root.path(), differential_options()).has_value());
    const auto manifest = testing::write_release(release(), packed_release("version-2-linux", "b2", 2));
    const std::string good = read_test_file(served);
    InstallOptions options = differential_options();
    test.arrange(options);
    const std::size_t before = sent().size();
    const auto result = install_into(root.path(), options);
    const std::uint64_t fetched = package_bytes(sent(before), "version-2-linux", "content");
    const std::uint64_t size = manifest.at("LinuxPlayer64").entries.at(2).size;
    if (test.server_corrupts) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), "content did not match its hash");
      // The differential's ranges, the rest of the archive, then the whole archive once more from nothing.
      EXPECT_GE(fetched, 2 * size);
      EXPECT_FALSE(fs::exists(version_folder("version-2-linux") / "LinuxPlayer64.manifest"));
      EXPECT_FALSE(fs::exists(version_folder("version-2-linux") / ".content.unpacked"));
      EXPECT_EQ(read_test_file(version_folder("version-1-linux") / "content/textures/stone.tex"), texture(1));
      EXPECT_TRUE(fs::exists(version_folder("version-1-linux") / "LinuxPlayer64.manifest"));
      write_test_file(served, good);
      const auto mended = install_into(root.path(), options);
      ASSERT_TRUE(mended.has_value()) << mended.error().display();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // Whatever the differential fetched first is kept: the whole download asks only for the rest.
      EXPECT_EQ(fetched, size);
      EXPECT_THAT(reporter.notes, ::testing::Contains(::testing::StartsWith("content: downloaded whole, ")));
    }
    EXPECT_EQ(read_test_file(version_folder("version-2-linux") / "content/textures/stone.tex"), texture(2));
    EXPECT_TRUE(check_content(version_folder("version-2-linux")).has_value());
    EXPECT_FALSE(fs::exists(root / "Downloads"));
  }
}

// What an earlier launch left in ROOT/Downloads is outside input: a partial that is not exactly what the
// program writes is deleted and the package downloaded whole; bytes that fail the digest are fetched again.
TEST_F(NginxInstall, APartialThatIsNotOursGivesAWholeDownloadAndTheRightInstall) {
  const auto manifest = testing::write_release(release(), packed_release("version-1-linux", "b1", 1));
  const ManifestEntry content = manifest.at("LinuxPlayer64").entries.at(2);
  ASSERT_EQ(content.name, "content");
  const std::string archive = read_test_file(release() / "version-1-linux/content.zip");
  const std::uint64_t size = archive.size();
  const std::uint64_t half = size / 2;
  const std::string other_digest(64, 'a');

  struct Place {
    fs::path downloads;
    fs::path outside;  // a folder beside the install root
    fs::path data() const { return downloads / (digest + ".part"); }
    fs::path record() const { return downloads / (digest + ".have"); }
    std::string digest;
  };
  const auto record = [&](const std::string& ranges) { return fmt::format("velkin partial {}\n{}", size, ranges); };
  struct Case {
    std::string what;
    std::function<void(const Place&)> arrange;
    std::uint64_t fetched;  // of content
  };
  const std::vector<Case> cases = {
      {"a record cut short",
       [&](const Place& at) {
         write_test_file(at.data(), archive);
         write_test_file(at.record(), record(fmt::format("0 {}", half)));
       },
       size},
      {"a record claiming more than the file holds",
       [&](const Place& at) {
         write_test_file(at.data(), archive.substr(0, half));
         write_test_file(at.record(), record(fmt::format("0 {}\n", size)));
       },
       size},
      {"ranges out of order",
       [&](const Place& at) {
         write_test_file(at.data(), archive);
         write_test_file(at.record(), record(fmt::format("{} {}\n0 {}\n", half, size, half / 2)));
       },
       size},
      {"overlapping ranges",
       [&](const Place& at) {
         write_test_file(at.data(), archive);
         write_test_file(at.record(), record(fmt::format("0 {}\n{} {}\n", half, half / 2, size)));
       },
       size},
      {"a partial of another archive",
       [&](const Place& at) {
         write_test_file(at.downloads / (other_digest + ".part"), archive);
         write_test_file(at.downloads / (other_digest + ".have"), record(fmt::format("0 {}\n", size)));
       },
       size},
      {"a record for another size",
       [&](const Place& at) {
         write_test_file(at.data(), archive + "x");
         write_test_file(at.record(), fmt::format("velkin partial {}\n0 {}\n", size + 1, half));
       },
       size},
      {"a link in place of the bytes",
       [&](const Place& at) {
         write_test_file(at.outside / "archive", archive);
         fs::create_symlink(at.outside / "archive", at.data());
         write_test_file(at.record(), record(fmt::format("0 {}\n", size)));
       },
       size},
      {"a file linked elsewhere",
       [&](const Place& at) {
         write_test_file(at.outside / "archive", archive);
         fs::create_hard_link(at.outside / "archive", at.data());
         write_test_file(at.record(), record(fmt::format("0 {}\n", size)));
       },
       size},
      {"a FIFO in place of the record",
       [&](const Place& at) {
         write_test_file(at.data(), archive);
         ASSERT_EQ(::mkfifo(at.record().c_str(), 0600), 0);
       },
       size},
      {"bytes altered since they were kept",
       [&](const Place& at) {
         std::string altered = archive;
         altered[half / 2] ^= 0x20;
         write_test_file(at.data(), altered);
         write_test_file(at.record(), record(fmt::format("0 {}\n", half)));
       },
       // The rest, then (the digest failing) the whole archive again from nothing.
       (size - half) + size},
      {"bytes altered in a partial that holds the whole archive",
       [&](const Place& at) {
         std::string altered = archive;
         altered[half] ^= 0x20;
         write_test_file(at.data(), altered);
         write_test_file(at.record(), record(fmt::format("0 {}\n", size)));
       },
       size},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const TempFolder home;
    const Place place{home / "root/Downloads", home / "outside", content.hash};
    fs::create_directories(place.downloads);
    fs::create_directories(place.outside);
    test.arrange(place);
    const std::size_t before = sent().size();
    const auto result = install_into(home / "root", differential_options());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(package_bytes(sent(before), "version-1-linux", "content"), test.fetched);
    EXPECT_EQ(read_test_file(*result / "content/textures/stone.tex"), texture(1));
    EXPECT_EQ(read_test_file(*result / ".content.unpacked"), content.hash);
    EXPECT_FALSE(fs::exists(place.downloads));
    if (fs::exists(place.outside / "archive")) {
      EXPECT_EQ(read_test_file(place.outside / "archive"), archive) << "what a link led to is left alone";
    }
  }
}

}  // namespace
}  // namespace velkin
