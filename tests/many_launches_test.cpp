// Eight launches at once against one release, console and windowed mixed on Xvfb, in one home: one of
// them installs while the others wait for it and say so (on the console, and in the window's status,
// which the launch's log repeats); every one starts its client from the one complete installation, and
// none waits forever.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/demo_client.hpp"
#include "support/launch_sandbox.hpp"
#include "support/upgrade_releases.hpp"
#include "support/xvfb.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int launches = 8;
constexpr std::string_view waiting_line = "Waiting for another launch to finish...";

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

TEST(ManyLaunches, EightAtOnceMakeOneCorrectInstallationAndEveryOneStartsItsClient) {
  if (!NginxServer::available() || !XvfbServer::available()) GTEST_SKIP() << "nginx or Xvfb is not installed";
  const XvfbServer display;
  const UpgradeReleases releases;
  const LaunchSandbox sandbox;

  // The content package comes slowly, so that all eight are under way while the first one installs.
  std::vector<std::unique_ptr<BackgroundProcess>> running;
  for (int i = 0; i < launches; ++i) {
    const bool windowed = i % 2 == 1;
    std::vector<std::string> argv{sandbox.bootstrapper().string(), "--base", releases.slow_base_url(),
                                  fmt::format("velkin-player:gameinfo:T1cket-{}+placeid:7", i)};
    if (!windowed) argv.insert(argv.begin() + 1, "--console");
    Environment environment = sandbox.environment();
    if (windowed) environment["DISPLAY"] = display.display();
    environment[demo_record_variable] = (sandbox.folder() / fmt::format("record-{}", i)).string();
    environment["VELKIN_DEMO_CLIENT_TREE"] = (sandbox.folder() / fmt::format("tree-{}", i)).string();
    running.push_back(std::make_unique<BackgroundProcess>(argv, environment));
  }

  const fs::path version_folder = sandbox.install_root() / "Versions" / releases.version(Step::First);
  std::size_t installing = 0, waiting = 0;
  for (int i = 0; i < launches; ++i) {
    SCOPED_TRACE(fmt::format("launch {} ({})", i, i % 2 == 1 ? "windowed" : "console"));
    auto& program = *running[i];
    EXPECT_EQ(program.wait(60s), 0) << program.output() << program.errors();
    const auto record = wait_for_demo_record(sandbox.folder() / fmt::format("record-{}", i), 10s);
    ASSERT_TRUE(record) << program.output() << program.errors();
    EXPECT_EQ(record->working_folder, version_folder.string());
    EXPECT_THAT(record->arguments, ::testing::Contains(fmt::format("T1cket-{}", i)));
    EXPECT_THAT(started_tree_faults(read_test_file(sandbox.folder() / fmt::format("tree-{}", i)),
                                    releases.files(Step::First)),
                IsEmpty());
    if (i % 2 == 0) {
      const std::string out = program.output();
      installing += count(out, "\nInstalling Velkin ...\n");
      waiting += count(out, waiting_line);
      EXPECT_LE(count(out, waiting_line), 1u) << out;
    }
  }
  EXPECT_THAT(installation_faults(sandbox.install_root(), releases, Step::First), IsEmpty());
  std::size_t shader_downloads = 0;
  for (const auto& request : releases.nginx().requests()) {
    if (request.find("/shaders.zip ") != std::string::npos) ++shader_downloads;
  }
  EXPECT_EQ(shader_downloads, 1u) << "one installation";
  EXPECT_LE(installing, 1u);
  EXPECT_GE(waiting, 3u) << "the console launches that did not install waited and said so";

  // Each launch's log tells the same story, the windowed ones' included: one installed, and the window
  // of one that waited said so too.
  std::size_t logs = 0, installing_logs = 0, waiting_logs = 0;
  for (const auto& path : sandbox.logs()) {
    const std::string log = read_test_file(path);
    ++logs;
    installing_logs += count(log, "] Installing Velkin ...\n");
    waiting_logs += count(log, fmt::format("] {}\n", waiting_line));
  }
  EXPECT_EQ(logs, static_cast<std::size_t>(launches));
  EXPECT_EQ(installing_logs, 1u);
  EXPECT_GT(waiting_logs, waiting) << "a windowed launch waited and said so";
}

}  // namespace
}  // namespace velkin::testing
