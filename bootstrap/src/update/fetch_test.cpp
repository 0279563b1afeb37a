#include "update/fetch.hpp"

#include <gtest/gtest.h>

#include "support/fault_server.hpp"

namespace velkin {
namespace {

using testing::FaultServer;

TEST(FetchManifest, AsksForTheLinuxChannelOfTheTarget) {
  FaultServer server;
  server.serve("/deploy/LinuxStudio64/manifest.txt", "version-9\nstudio . 5 -\n");
  const auto text = fetch_manifest(server.url(""), Target::Studio);
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_EQ(*text, "version-9\nstudio . 5 -\n");
}

TEST(FetchManifest, BytesThatAreNotUtf8AreNoManifest) {
  FaultServer server;
  server.serve("/deploy/LinuxPlayer64/manifest.txt", "version-9\n\xff\xfe player . 5 -\n");
  const auto text = fetch_manifest(server.url(""), Target::Player);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(),
            "could not fetch " + server.url("/deploy/LinuxPlayer64/manifest.txt") + ": that is not a manifest");
}

TEST(FetchPackage, AsksForThePackageOfTheVersion) {
  FaultServer server;
  const std::string archive("PK\x03\x04 archive bytes", 18);
  server.serve("/deploy/version-9/content.zip", archive);
  const auto bytes = fetch_package(server.url(""), "version-9", "content");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(as_text(*bytes), archive);
}

}  // namespace
}  // namespace velkin
