#include "launch/launch_driver.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "base/files.hpp"
#include "launch/windowed_launch.hpp"
#include "support/captured_stream.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string link;
  Target given;
  Target expected;
  bool accepted;
  std::string err;
};

TEST(LaunchInputs, LinkDecidesTheTargetAndRejectedLinksAreDropped) {
  const std::vector<Case> cases{
      {"", Target::Server, Target::Server, false, ""},
      {"velkin-player:launchmode:EDIT+authcode:a", Target::Player, Target::Studio, true, ""},
      {"velkin-player:launchmode:play+placeid:1", Target::Server, Target::Server, true, ""},
      {"https://velkin.games/", Target::Studio, Target::Studio, false, "bad launch link: that link is not ours\n"},
      // A value that would reach the client as an option of its own, and an address whose host only some
      // parsers read as the service's.
      {"velkin-player:launchmode:play+userid:--joinScriptUrl=https://evil.example/j", Target::Player, Target::Player,
       false, "bad launch link: the value of userid begins with \"-\"\n"},
      {"velkin-player:launchmode:play+placelauncherurl:https://velkin.games%5C@evil.example/join", Target::Player,
       Target::Player, false, "bad launch link: https://velkin.games\\@evil.example/join is not an allowed launch url\n"},
      // A refused address is shown, but its control characters cannot reach the terminal as such.
      {"velkin-player:launchmode:play+placelauncherurl:https://evil.example/%1B[2J%0Afake", Target::Player,
       Target::Player, false, "bad launch link: https://evil.example/\\x1b[2J\\x0afake is not an allowed launch url\n"},
  };
  for (const auto& c : cases) {
    testing::CapturedStream out, err;
    LaunchOptions options;
    options.target = c.given;
    options.link = c.link;
    const LaunchInputs inputs = launch_inputs(options, "/root-of-test", {out.get(), err.get()});
    EXPECT_EQ(inputs.target, c.expected) << c.link;
    EXPECT_EQ(inputs.link.has_value(), c.accepted) << c.link;
    EXPECT_EQ(inputs.install_root, "/root-of-test");
    EXPECT_EQ(err.text(), c.err) << c.link;
    EXPECT_EQ(out.text(), "");
  }
}

// A release whose version holds terminal controls, served without a network, and a package fetcher
// that fails with an error naming the version.
struct HostileRelease {
  static constexpr std::string_view version = "version-\x1b]0;PWNED\x07\x1b[2J";
  static constexpr std::string_view shown = "version-\\x1b]0;PWNED\\x07\\x1b[2J";

  HostileRelease() {
    auto plan = testing::client_release(std::string(version));
    // Without a bootstrapper in the release, the install never replaces the test program.
    plan.channels = {{"LinuxPlayer64", {"client", "content", "platformcontent", "shaders"}}};
    testing::write_release(temp / "release", plan);
  }

  LaunchServices served() const {
    return {[this](std::string_view, Target) -> std::expected<std::string, UpdateError> {
              return read_text_file(temp / "release/LinuxPlayer64/manifest.txt").value();
            },
            [this](std::string_view, std::string_view version, std::string_view package, std::uint64_t,
                   PartialDownload*, std::stop_token) -> std::expected<Bytes, UpdateError> {
              return read_file(temp / "release" / version / (std::string(package) + ".zip")).value();
            },
            {}};
  }
  LaunchServices failing() const {
    return {served().fetch_manifest,
            [](std::string_view, std::string_view version, std::string_view package, std::uint64_t, PartialDownload*,
               std::stop_token) -> std::expected<Bytes, UpdateError> {
              return std::unexpected(UpdateError::fetch(
                  fmt::format("http://release.invalid/{}/{}.zip: the transfer stopped early", version, package)));
            },
            {}};
  }

  testing::TempFolder temp;
};

// Every line that shows the version, or an error naming it, shows its controls as escapes.
TEST(ConsoleLaunchOutput, TextFromTheServerNeverReachesTheTerminalAsControls) {
  const HostileRelease release;
  const std::string shown(HostileRelease::shown);
  const LaunchInputs inputs{release.temp / "root", "http://release.invalid", Target::Player,
                            LaunchLink{"play", {{"placeid", "7"}}}};

  testing::CapturedStream out, err;
  run_console_launch(inputs, release.served(), {out.get(), err.get()});
  const std::string folder = (release.temp / "root/Versions").string() + "/" + shown;
  EXPECT_THAT(out.text(), ::testing::HasSubstr("\nready: " + shown + "\ninstalled at: " + folder + "\n\nlaunching " +
                                               folder + "/VelkinPlayerBeta --app --placeId 7\n"));
  for (const std::string& text : {out.text(), err.text()}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  }

  // A failure names the address, and so the version.
  testing::CapturedStream failed_out, failed_err;
  EXPECT_EQ(run_console_launch({release.temp / "other-root", "http://release.invalid", Target::Player, std::nullopt},
                               release.failing(), {failed_out.get(), failed_err.get()}),
            1);
  EXPECT_EQ(failed_err.text(),
            "install failed: could not fetch http://release.invalid/" + shown + "/client.zip: the transfer stopped early\n");
}

// The launch log is read with `cat` when something went wrong: neither flow may write raw controls there.
// The console flow's log is what its console shows; the windowed flow's worker writes its own lines.
TEST(LaunchLogOutput, NeitherFlowWritesTheServersControlsIntoTheLog) {
  const HostileRelease release;
  const auto started = std::chrono::system_clock::now();
  std::vector<fs::path> logs;
  for (const bool fails : {false, true}) {
    const LaunchServices services = fails ? release.failing() : release.served();
    {
      SCOPED_TRACE("console flow");
      auto log = LaunchLog::open(release.temp / "console-logs", started, fails ? 2 : 1);
      ASSERT_TRUE(log);
      LaunchInputs inputs{release.temp / fmt::format("console-root-{}", fails), "http://release.invalid",
                          Target::Player, std::nullopt};
      inputs.log = log.get();
      run_console_launch(inputs, services, {log->stream(), log->stream()});
      std::fflush(log->stream());
      log->flush();
      logs.push_back(log->path());
    }
    {
      SCOPED_TRACE("windowed flow");
      auto log = LaunchLog::open(release.temp / "window-logs", started, fails ? 2 : 1);
      ASSERT_TRUE(log);
      LaunchInputs inputs{release.temp / fmt::format("window-root-{}", fails), "http://release.invalid",
                          Target::Player, std::nullopt};
      inputs.log = log.get();
      auto [sender, receiver] = make_progress_channel();
      run_launch_worker(inputs, services, std::move(sender));
      std::fflush(log->stream());
      log->flush();
      logs.push_back(log->path());
    }
  }
  for (const auto& path : logs) {
    const std::string text = testing::read_test_file(path);
    EXPECT_THAT(text, ::testing::HasSubstr(std::string(HostileRelease::shown))) << path;
    const auto raw = std::ranges::find_if(text, [](unsigned char c) { return c != '\n' && (c < 0x20 || c == 0x7f); });
    EXPECT_EQ(raw, text.end()) << path << ":\n" << text;
  }
}

}  // namespace
}  // namespace velkin
