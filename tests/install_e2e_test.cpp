// Installs from nginx with the real downloader: what arrives on disk and which requests it took.
// One nginx serves the whole suite; every test publishes its own release folder under a path named after
// the test ("/<test>/deploy/..."), so the tests neither share files nor see each other's requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
using testing::NginxServer;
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

class NginxInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::available()) return;
    releases_ = new TempFolder();
    NginxOptions options;
    options.release = releases_->path() / "unused";
    options.extra_server_config =
        fmt::format("    location ~ ^/(\\w+)/deploy/(.*)$ {{ alias {}/$1/$2; }}\n", releases_->path().string());
    server_ = new NginxServer(std::move(options));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete releases_;
    server_ = nullptr;
    releases_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "nginx is not installed";
  }

  // The release folder that this test publishes at base_url().
  fs::path release() const { return releases_->path() / site(); }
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

  std::expected<fs::path, UpdateError> install() {
    reporter.events.clear();
    return velkin::install(
        root.path(), Target::Player, base_url(),
        [](std::string_view base, Target target) { return fetch_manifest(base, target); },
        [](std::string_view base, std::string_view version, std::string_view package, std::uint64_t size,
           PartialDownload* partial, std::stop_token stop) {
          return fetch_package(base, version, package, size, partial, std::move(stop));
        },
        reporter, [this](const fs::path& folder) { reporter.events.push_back("replace " + folder.string()); });
  }

  fs::path version_folder(std::string_view version) const { return root / "Versions" / version; }

  TempFolder root;
  testing::RecordingReporter reporter;

 private:
  static std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  static TempFolder* releases_;
  static NginxServer* server_;
};

TempFolder* NginxInstall::releases_ = nullptr;
NginxServer* NginxInstall::server_ = nullptr;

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

}  // namespace
}  // namespace velkin
