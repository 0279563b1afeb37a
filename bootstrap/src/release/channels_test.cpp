/*
 * Pins down the channel names, package lists, file names and URLs that the release functions
 * return. Most expected values are written out instead of being taken from the tables, so a
 * reordered row or enumerator shows up as a failure. The inputs include edge cases such as an
 * unlisted package, a version that already has its suffix and a base URL with a trailing slash.
 */
#include "release/channels.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(Channels, NamesFollowTheFamilyAndTargetIndex) {
  EXPECT_EQ(channel_name(ReleaseOs::Linux, Target::Player), "LinuxPlayer64");
  EXPECT_EQ(channel_name(ReleaseOs::Linux, Target::Server), "LinuxServer64");
  EXPECT_EQ(channel_name(ReleaseOs::Windows, Target::Studio), "WindowsStudio64");
  // 1 * 3 + 2 is 5, the last of the six rows. The extra parentheses keep the comma inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((Channel{ReleaseOs::Windows, Target::Server}.index()), 5u);
  // The visiting order is independent of the index: it starts with Windows, although the Linux
  // channels have the lower indices.
  EXPECT_EQ(channel_name(verification_order.front()), "WindowsPlayer64");
  EXPECT_EQ(channel_name(verification_order.back()), "LinuxServer64");
}

TEST(Channels, PackageTablesPerTarget) {
  EXPECT_EQ(executable_packages(Target::Player)[0], "bootstrapper");
  EXPECT_EQ(executable_packages(Target::Player)[1], "client");
  EXPECT_EQ(executable_packages(Target::Studio)[1], "studio");
  EXPECT_EQ(executable_packages(Target::Server)[1], "gvx");
  const auto studio = asset_folders(Target::Studio);
  // A span has no equality operator, so its elements are copied into a vector, which also checks
  // their order.
  EXPECT_EQ(std::vector<std::string_view>(studio.begin(), studio.end()),
            (std::vector<std::string_view>{"content", "platformcontent", "shaders", "builtinplugins"}));
  EXPECT_EQ(asset_folders(Target::Player).size(), 3u);
  EXPECT_EQ(asset_folders(Target::Server).back(), "internalscripts");
}

TEST(Channels, ExecutableNames) {
  struct Case {
    std::string_view package;
    ReleaseOs os;
    std::string_view expected;
  };
  // The two "tool" rows use a package that the table lacks: its name is kept, and Windows still
  // adds ".exe". The package is streamed into the message to tell which row failed.
  for (const auto& c : {Case{"client", ReleaseOs::Windows, "VelkinPlayerBeta.exe"},
                        Case{"client", ReleaseOs::Linux, "VelkinPlayerBeta"},
                        Case{"bootstrapper", ReleaseOs::Linux, "VelkinBootstrapper"},
                        Case{"gvx", ReleaseOs::Linux, "VelkinGvx"},
                        Case{"studio", ReleaseOs::Windows, "VelkinStudio.exe"},
                        Case{"tool", ReleaseOs::Linux, "tool"},
                        Case{"tool", ReleaseOs::Windows, "tool.exe"}}) {
    EXPECT_EQ(executable_name(c.package, c.os), c.expected) << c.package;
  }
  // The server is started under another name than the packer gives its executable.
  EXPECT_EQ(launch_executable(Target::Server), "VelkinGVXService");
  EXPECT_EQ(launch_executable(Target::Player), "VelkinPlayerBeta");
}

TEST(Channels, LinuxVersionsEndInLinux) {
  EXPECT_EQ(channel_version("version-7", ReleaseOs::Linux), "version-7-linux");
  // An already suffixed version must not become "version-7-linux-linux".
  EXPECT_EQ(channel_version("version-7-linux", ReleaseOs::Linux), "version-7-linux");
  EXPECT_EQ(channel_version("version-7", ReleaseOs::Windows), "version-7");
}

TEST(Channels, UrlsJoinTheBaseAsText) {
  EXPECT_EQ(manifest_url("https://velkin.games", "LinuxPlayer64"), "https://velkin.games/deploy/LinuxPlayer64/manifest.txt");
  // The double slash is expected: the base is used exactly as given.
  EXPECT_EQ(manifest_url("http://h/", "LinuxStudio64"), "http://h//deploy/LinuxStudio64/manifest.txt");
  EXPECT_EQ(package_url("http://h", "version-1-linux", "content"), "http://h/deploy/version-1-linux/content.zip");
  // The one expected URL built from the constant, so a changed service domain does not break this
  // line.
  EXPECT_EQ(default_base_url(), "https://" + std::string(service_domain));
}

}  // namespace
}  // namespace velkin
