#include "launch/launch_driver.hpp"

#include <gtest/gtest.h>

#include "support/captured_stream.hpp"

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

}  // namespace
}  // namespace velkin
