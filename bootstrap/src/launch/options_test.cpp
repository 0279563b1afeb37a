#include "launch/options.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

Mode scan(std::vector<std::string> args) { return scan_arguments(args); }

LaunchOptions launch(std::vector<std::string> args) {
  const Mode mode = scan(std::move(args));
  EXPECT_TRUE(std::holds_alternative<LaunchOptions>(mode));
  return std::holds_alternative<LaunchOptions>(mode) ? std::get<LaunchOptions>(mode) : LaunchOptions{};
}

TEST(Options, NoArgumentsLaunchWithDefaults) {
  const auto options = launch({});
  EXPECT_EQ(options.base_url, default_base_url());
  EXPECT_EQ(options.target, Target::Player);
  EXPECT_FALSE(options.console);
  EXPECT_EQ(options.link, "");
}

TEST(Options, TargetWords) {
  struct Case {
    std::vector<std::string> args;
    Target expected;
  };
  const std::vector<Case> cases{
      {{"--target", "STUDIO"}, Target::Studio},
      {{"--target", "client"}, Target::Player},
      {{"--target", "GVXSERVICE"}, Target::Server},
      {{"--target", "gvx"}, Target::Server},
      {{"--target", "other"}, Target::Player},
      {{"--target", "studio", "--target"}, Target::Player},
      {{"--target", "studio", "--target", ""}, Target::Player},
  };
  for (const auto& c : cases) EXPECT_EQ(launch(c.args).target, c.expected) << testing::PrintToString(c.args);
}

TEST(Options, ValuesAreTakenEvenWhenTheyLookLikeOptions) {
  const auto options = launch({"--target", "--console"});
  EXPECT_EQ(options.target, Target::Player);
  EXPECT_FALSE(options.console);
  EXPECT_EQ(launch({"--base", "--help"}).base_url, "--help");
}

TEST(Options, BaseUrl) {
  EXPECT_EQ(launch({"--base"}).base_url, default_base_url());
  EXPECT_EQ(launch({"--base", ""}).base_url, "");
  EXPECT_EQ(launch({"--base", "http://x"}).base_url, "http://x");
}

TEST(Options, LinkAndConsole) {
  const auto options = launch({"velkin-player:a", "--console", "velkin-player:b"});
  EXPECT_TRUE(options.console);
  EXPECT_EQ(options.link, "velkin-player:b");
  EXPECT_EQ(launch({"velkin-player:a", ""}).link, "");
  // Option-like words outside their modes become the link.
  EXPECT_EQ(launch({"--linux"}).link, "--linux");
  EXPECT_EQ(launch({"--into", "x"}).link, "x");
}

TEST(Options, FirstTerminalOptionDecides) {
  EXPECT_TRUE(std::holds_alternative<WhereMode>(scan({"--where", "--help"})));
  EXPECT_TRUE(std::holds_alternative<HelpMode>(scan({"--help", "--where"})));
  EXPECT_TRUE(std::holds_alternative<HelpMode>(scan({"--console", "link", "--help"})));
  EXPECT_TRUE(std::holds_alternative<UninstallMode>(scan({"--console", "link", "--uninstall", "--help"})));
  EXPECT_TRUE(std::holds_alternative<WhereMode>(scan({"--where", "--uninstall"})));
  EXPECT_TRUE(std::holds_alternative<RepairMode>(scan({"link", "--repair", "--help"})));
}

TEST(Options, RepairValuesAreSearchedInTheWholeList) {
  EXPECT_EQ(std::get<RepairMode>(scan({"--repair"})), (RepairMode{Target::Player, default_base_url()}));
  EXPECT_EQ(std::get<RepairMode>(scan({"--repair", "--target", "STUDIO", "--base", "http://x"})),
            (RepairMode{Target::Studio, "http://x"}));
  EXPECT_EQ(std::get<RepairMode>(scan({"--target", "gvx", "--base", "", "--repair"})), (RepairMode{Target::Server, ""}));
  EXPECT_EQ(std::get<RepairMode>(scan({"--repair", "--target"})).target, Target::Player);
}

TEST(Options, PackValuesAreSearchedInTheWholeList) {
  const auto mode = scan({"--into", "out", "--pack", "--version"});
  ASSERT_TRUE(std::holds_alternative<PackMode>(mode));
  const auto& values = std::get<PackMode>(mode).values;
  EXPECT_EQ(values.release, "out");
  EXPECT_EQ(values.version, "version-local");
  EXPECT_EQ(values.family, ReleaseOs::Windows);
  EXPECT_EQ(values.binaries, "builds/win");
  EXPECT_EQ(values.assets, "assets");

  const auto linux_mode = scan({"--pack", "--linux", "--version", "version-9", "--assets", "a", "--binaries", "b"});
  const auto& linux_values = std::get<PackMode>(linux_mode).values;
  EXPECT_EQ(linux_values, (PackValues{ReleaseOs::Linux, "version-9", "b", "a", "builds/deploy"}));
  EXPECT_EQ(std::get<PackMode>(scan({"--pack", "--linux"})).values.binaries, "builds/linux");
}

TEST(Options, VerifyAndManifestModes) {
  EXPECT_EQ(std::get<VerifyMode>(scan({"--verify"})).release, "builds/deploy");
  EXPECT_EQ(std::get<VerifyMode>(scan({"--into", "r", "--verify"})).release, "r");
  EXPECT_EQ(std::get<ManifestMode>(scan({"--manifest"})), (ManifestMode{"", "version-local"}));
  EXPECT_EQ(std::get<ManifestMode>(scan({"--manifest", "dir"})), (ManifestMode{"dir", "version-local"}));
  // Taken by position, not searched.
  EXPECT_EQ(std::get<ManifestMode>(scan({"--manifest", "--into", "v"})), (ManifestMode{"--into", "v"}));
}

TEST(Options, SigningValuesAreSearchedLikeThePackValues) {
  const auto packed = std::get<PackMode>(scan({"--expires", "2027-06-30T00:00:00Z", "--pack", "--signing-key", "k.pem"}));
  EXPECT_EQ(packed.values.signing, (SigningValues{"k.pem", "2027-06-30T00:00:00Z"}));
  EXPECT_EQ(std::get<PackMode>(scan({"--pack", "--signing-key"})).values.signing, SigningValues{});

  EXPECT_EQ(std::get<SignMode>(scan({"--sign"})), (SignMode{"builds/deploy", {}}));
  EXPECT_EQ(std::get<SignMode>(scan({"--signing-key", "k.pem", "--sign", "--into", "r"})),
            (SignMode{"r", {"k.pem", std::nullopt}}));
  EXPECT_EQ(std::get<VerifyMode>(scan({"--verify", "--public-key", "keys.pem"})).public_keys, "keys.pem");
  EXPECT_EQ(std::get<VerifyMode>(scan({"--verify"})).public_keys, std::nullopt);
  // Outside the modes that use them, they are links like any other word.
  EXPECT_EQ(launch({"--signing-key"}).link, "--signing-key");
  EXPECT_EQ(launch({"--public-key", "keys.pem"}).link, "keys.pem");
}

}  // namespace
}  // namespace velkin
