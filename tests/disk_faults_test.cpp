// Installing where the disk says no: an install root on a small tmpfs that fills up during an upgrade, a
// read-only install root, a Versions folder that cannot be written and an install root removed while the
// launch runs. Each must fail with the system's text and status 1 and lose nothing that was installed.
// The file systems are mounted by the test (as root); without that permission the tests are skipped.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/demo_client.hpp"
#include "support/fault_server.hpp"
#include "support/launch_sandbox.hpp"
#include "support/test_mount.hpp"
#include "support/upgrade_releases.hpp"
#include "support/xvfb.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view link = "velkin-player:gameinfo:T1cket+placeid:7";

class DiskFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NginxServer::available()) releases_ = new UpgradeReleases();
  }
  static void TearDownTestSuite() {
    delete releases_;
    releases_ = nullptr;
  }
  void SetUp() override {
    if (releases_ == nullptr) GTEST_SKIP() << "nginx is not installed";
  }

  static ProcessResult launch(const LaunchSandbox& sandbox, const std::string& base) {
    return sandbox.run({"--console", "--base", base, std::string(link)});
  }
  static ProcessResult launch(const LaunchSandbox& sandbox, Step step) {
    return launch(sandbox, releases_->base_url(step));
  }
  static fs::path version_folder(const LaunchSandbox& sandbox, Step step) {
    return sandbox.install_root() / "Versions" / releases_->version(step);
  }
  // The client was started from the step's version folder.
  static void expect_client_started(const LaunchSandbox& sandbox, Step step) {
    const auto record = wait_for_demo_record(sandbox.client_record());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->working_folder, version_folder(sandbox, step).string());
    fs::remove(sandbox.client_record());
  }

  static inline UpgradeReleases* releases_ = nullptr;
};

// What an upgrade to `step` writes: its executables. The unchanged asset folders enter by links, and take
// no room.
std::uint64_t upgrade_bytes(Step step, const UpgradeReleases& releases) {
  std::uint64_t total = 0;
  for (const auto& [path, file] : releases.files(step)) {
    if (path.find('/') == std::string::npos) total += file.contents.size();
  }
  return total;
}

TEST_F(DiskFaults, AFullDiskFailsTheUpgradeKeepsTheInstalledVersionAndWithRoomTheNextLaunchFinishesIt) {
  // The upgrade writes its executables (the bootstrapper and the client); the disk fills after a tenth
  // of them, half of them and nearly all of them.
  for (const int percent : {10, 50, 90}) {
    SCOPED_TRACE(fmt::format("room for {} % of the upgrade", percent));
    const LaunchSandbox sandbox;
    auto mount = TestMount::tmpfs(sandbox.install_root(), 64 << 20);
    if (!mount) GTEST_SKIP() << mount.error();
    ASSERT_EQ(launch(sandbox, Step::First).status, 0);
    expect_client_started(sandbox, Step::First);
    ASSERT_TRUE((*mount)->resize((*mount)->used() + upgrade_bytes(Step::Reusing, *releases_) * percent / 100));

    const auto full = launch(sandbox, Step::Reusing);
    EXPECT_EQ(full.status, 1);
    EXPECT_THAT(full.err, StartsWith("install failed: "));
    EXPECT_THAT(full.err, HasSubstr("No space left on device (os error 28)\n"));
    EXPECT_FALSE(fs::exists(sandbox.client_record())) << "no client starts after a failed upgrade";
    EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::First, false), IsEmpty());
    EXPECT_FALSE(fs::exists(version_folder(sandbox, Step::Reusing) / "LinuxPlayer64.manifest"))
        << "the half-written version must not count as complete";

    ASSERT_TRUE((*mount)->resize(64 << 20));
    const auto roomy = launch(sandbox, Step::Reusing);
    EXPECT_EQ(roomy.status, 0) << roomy.err;
    expect_client_started(sandbox, Step::Reusing);
    EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::Reusing), IsEmpty());
  }
}

// A differential upgrade links the unchanged entries of a changed package in from the installed version.
// On a tmpfs each link takes an inode, so with the inodes running out one by one, some upgrade runs out
// while it links; whichever step runs out, the launch fails with the system's text, starts nothing,
// leaves the installed version whole and no file that is not its entry's, and with room the next one
// finishes.
TEST_F(DiskFaults, AFullDiskWhileADifferentialUpgradeLinksFilesInstallsNothingUnverified) {
  const LaunchSandbox sandbox;
  auto mount = TestMount::tmpfs(sandbox.install_root(), 64 << 20);
  if (!mount) GTEST_SKIP() << mount.error();
  ASSERT_EQ(launch(sandbox, Step::PackedFirst).status, 0);
  expect_client_started(sandbox, Step::PackedFirst);

  // The upgrade's content package comes a round trip of 200 ms away. On bare loopback the program weighs
  // the link against rebuilding the package and, launch by launch as the machine's load goes, may take it
  // whole, which links nothing; on this link the rebuild always wins.
  FaultServer server;
  serve_release(server, *releases_, Step::Differential);
  const fs::path served = releases_->release_folder(Step::Differential);
  server.serve(fmt::format("/deploy/{}/content.zip", releases_->version(Step::Differential)),
               read_test_file(served / releases_->version(Step::Differential) / "content.zip"),
               Reply{.delay = 200ms});

  const fs::path folder = version_folder(sandbox, Step::Differential);
  bool ran_out_linking = false;
  for (std::uint64_t room = 1;; ++room) {
    ASSERT_LT(room, 200u) << "the upgrade never finished";
    ASSERT_TRUE((*mount)->resize_inodes((*mount)->used_inodes() + room));
    const auto upgrade = launch(sandbox, server.url(""));
    if (upgrade.status == 0) break;
    SCOPED_TRACE(fmt::format("room for {} more inodes", room));
    EXPECT_EQ(upgrade.status, 1);
    EXPECT_THAT(upgrade.err, StartsWith("install failed: "));
    EXPECT_THAT(upgrade.err, HasSubstr("No space left on device (os error 28)\n"));
    EXPECT_FALSE(fs::exists(sandbox.client_record()));
    EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::PackedFirst, false), IsEmpty());
    EXPECT_FALSE(fs::exists(folder / "LinuxPlayer64.manifest"));
    for (const auto& [path, expected] : releases_->files(Step::Differential)) {
      if (fs::exists(folder / path)) {
        EXPECT_EQ(read_test_file(folder / path), expected.contents) << path;
      }
    }
    // The fetched entries are unpacked first, then the unchanged ones linked in.
    ran_out_linking = ran_out_linking || (fs::exists(folder / "content/textures/detail.tex") &&
                                          !fs::exists(folder / "content/textures/noise.tex"));
  }
  EXPECT_TRUE(ran_out_linking);
  expect_client_started(sandbox, Step::Differential);
  EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::Differential), IsEmpty());
  std::string logs;
  for (const auto& log : sandbox.logs()) logs += read_test_file(log);
  EXPECT_THAT(logs, HasSubstr("content: differential")) << "the content package came whole: nothing was linked";
}

TEST_F(DiskFaults, AReadOnlyRootOrVersionsFolderFailsTheUpgradeAndTheInstalledVersionStillStarts) {
  for (const char* read_only : {"", "Versions"}) {
    SCOPED_TRACE(fmt::format("read-only: install root/{}", read_only));
    const LaunchSandbox sandbox;
    ASSERT_EQ(launch(sandbox, Step::First).status, 0);
    expect_client_started(sandbox, Step::First);
    auto mount = TestMount::read_only(sandbox.install_root() / read_only);
    if (!mount) GTEST_SKIP() << mount.error();

    const auto upgrade = launch(sandbox, Step::Reusing);
    EXPECT_EQ(upgrade.status, 1);
    EXPECT_THAT(upgrade.err, StartsWith("install failed: "));
    EXPECT_THAT(upgrade.err, HasSubstr("Read-only file system (os error 30)\n"));
    EXPECT_FALSE(fs::exists(sandbox.client_record()));
    EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::First), IsEmpty());

    // The installed version is current for its own release and starts, read-only or not.
    const auto current = launch(sandbox, Step::First);
    EXPECT_EQ(current.status, 0) << current.err;
    expect_client_started(sandbox, Step::First);
    EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::First), IsEmpty());
  }
}

TEST_F(DiskFaults, AColdInstallIntoAReadOnlyRootFailsWithTheSystemsText) {
  const LaunchSandbox sandbox;
  fs::create_directories(sandbox.install_root());
  auto mount = TestMount::read_only(sandbox.install_root());
  if (!mount) GTEST_SKIP() << mount.error();
  const auto result = launch(sandbox, Step::First);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, StartsWith("install failed: "));
  EXPECT_THAT(result.err, HasSubstr("Read-only file system (os error 30)\n"));
  EXPECT_FALSE(fs::exists(sandbox.client_record()));
}

TEST_F(DiskFaults, AnInstallRootThatVanishesDuringTheDownloadFailsAndTheNextLaunchInstalls) {
  const LaunchSandbox sandbox;
  std::vector<std::string> argv{sandbox.bootstrapper().string(), "--console", "--base", releases_->slow_base_url(),
                                std::string(link)};
  BackgroundProcess running(argv, sandbox.environment());
  // The slow package is the third; the first two are unpacked by the time its download is under way.
  const fs::path client = version_folder(sandbox, Step::First) / "VelkinPlayerBeta";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(client) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(client)) << running.output() << running.errors();
  fs::remove_all(sandbox.install_root());

  const auto status = running.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << running.output() << running.errors();
  EXPECT_THAT(running.errors(), StartsWith("install failed: "));
  EXPECT_FALSE(fs::exists(sandbox.client_record())) << "nothing may start from what is left";
  EXPECT_FALSE(fs::exists(version_folder(sandbox, Step::First) / "LinuxPlayer64.manifest"));

  const auto next = launch(sandbox, Step::First);
  EXPECT_EQ(next.status, 0) << next.err;
  expect_client_started(sandbox, Step::First);
  EXPECT_THAT(installation_faults(sandbox.install_root(), *releases_, Step::First), IsEmpty());
}

}  // namespace
}  // namespace velkin::testing
