#include "launch/launch_driver.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "base/files.hpp"
#include "support/captured_stream.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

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

// A release server whose version holds terminal controls: every line that shows it, or an error naming
// it, shows them as escapes.
TEST(ConsoleLaunchOutput, TextFromTheServerNeverReachesTheTerminalAsControls) {
  const std::string version = "version-\x1b]0;PWNED\x07\x1b[2J";
  const std::string shown = "version-\\x1b]0;PWNED\\x07\\x1b[2J";
  testing::TempFolder temp;
  auto plan = testing::client_release(version);
  // Without a bootstrapper in the release, the install never replaces the test program.
  plan.channels = {{"LinuxPlayer64", {"client", "content", "platformcontent", "shaders"}}};
  testing::write_release(temp / "release", plan);
  const LaunchServices served{
      [&](std::string_view, Target) -> std::expected<std::string, UpdateError> {
        return read_text_file(temp / "release/LinuxPlayer64/manifest.txt").value();
      },
      [&](std::string_view, std::string_view version, std::string_view package, std::stop_token) -> std::expected<Bytes, UpdateError> {
        return read_file(temp / "release" / version / (std::string(package) + ".zip")).value();
      }};
  const LaunchInputs inputs{temp / "root", "http://release.invalid", Target::Player,
                            LaunchLink{"play", {{"placeid", "7"}}}};

  testing::CapturedStream out, err;
  run_console_launch(inputs, served, {out.get(), err.get()});
  const std::string folder = (temp / "root/Versions").string() + "/" + shown;
  EXPECT_THAT(out.text(), ::testing::HasSubstr("\nready: " + shown + "\ninstalled at: " + folder + "\n\nlaunching " +
                                               folder + "/VelkinPlayerBeta --app --placeId 7\n"));
  for (const std::string& text : {out.text(), err.text()}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  }

  // A failure names the address, and so the version.
  const LaunchServices failing{served.fetch_manifest, [](std::string_view, std::string_view version, std::string_view package, std::stop_token)
                                                          -> std::expected<Bytes, UpdateError> {
    return std::unexpected(UpdateError::fetch(fmt::format("http://release.invalid/{}/{}.zip: the transfer stopped early", version, package)));
  }};
  testing::CapturedStream failed_out, failed_err;
  EXPECT_EQ(run_console_launch({temp / "other-root", "http://release.invalid", Target::Player, std::nullopt}, failing,
                               {failed_out.get(), failed_err.get()}),
            1);
  EXPECT_EQ(failed_err.text(),
            "install failed: could not fetch http://release.invalid/" + shown + "/client.zip: the transfer stopped early\n");
}

}  // namespace
}  // namespace velkin
