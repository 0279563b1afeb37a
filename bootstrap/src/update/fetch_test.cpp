#include "update/fetch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "support/fault_server.hpp"
#include "update/package_check.hpp"

namespace velkin {
namespace {

using testing::FaultServer;

std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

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

// A manifest is small; a server that offers a large one is refused on its first answer, before it is held.
TEST(FetchManifest, NoMoreThanAManifestMayHoldIsDownloaded) {
  FaultServer server;
  server.serve("/deploy/LinuxPlayer64/manifest.txt", "version-9\n" + std::string(2 << 20, '#'));
  const auto text = fetch_manifest(server.url(""), Target::Player);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "could not fetch " + server.url("/deploy/LinuxPlayer64/manifest.txt") +
                                        ": the server states 2097162 bytes, more than the 1048576 a download may hold");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Opening pieces are for a long link, as the last manifest's answer shows one: its request answered after a
// round trip of at least long_link_round_trip, not on loopback.
TEST(FetchManifest, ALongAnswerGivesThePackagesOpeningPiecesUntilAShortOne) {
  FaultServer server;
  const std::string path = "/deploy/LinuxPlayer64/manifest.txt";
  for (const auto delay : {std::chrono::milliseconds(0), long_link_round_trip + std::chrono::milliseconds(15),
                           std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(delay.count());
    server.serve(path, "version-9\n", testing::Reply{.delay = delay});
    ASSERT_TRUE(fetch_manifest(server.url(""), Target::Player).has_value());
    EXPECT_EQ(package_fetch_settings().opening_piece, delay.count() > 0 ? package_opening_piece : 0u);
  }
}

// The connections opened ahead of a first install go to the package downloads once the manifest's answer
// showed a long link; a short one closes them, so that they hold nothing open on a link where they gain
// nothing.
TEST(FetchManifest, ConnectionsOpenedAheadServeThePackagesOfALongLinkAndCloseOnAShortOne) {
  FaultServer server;
  const std::string path = "/deploy/LinuxPlayer64/manifest.txt";
  for (const auto delay : {long_link_round_trip + std::chrono::milliseconds(15), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(delay.count());
    server.serve(path, "version-9\n", testing::Reply{.delay = delay});
    const auto ahead = open_package_connections(server.url(""));
    // All open before the manifest is asked for: on a busy machine, opening them could hold up a quick
    // answer beyond what counts as a long link.
    const std::size_t all = package_connections + package_opening_connections;
    for (int i = 0; i < 500 && ahead->idle() < all; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ahead->idle(), all);
    ASSERT_TRUE(fetch_manifest(server.url(""), Target::Player).has_value());
    const auto settings = package_fetch_settings();
    if (delay.count() > 0) {
      EXPECT_EQ(settings.transport.ahead, ahead);
      EXPECT_EQ(ahead->idle(), all);
    } else {
      EXPECT_EQ(settings.transport.ahead, nullptr);
      EXPECT_EQ(ahead->idle(), 0u);
    }
  }
}

TEST(FetchPackage, AsksForThePackageOfTheVersionWithItsStatedSize) {
  FaultServer server;
  const std::string archive("PK\x03\x04 archive bytes", 18);
  server.serve("/deploy/version-9/content.zip", archive);
  const auto bytes = fetch_package(server.url(""), "version-9", "content", archive.size());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(as_text(*bytes), archive);
  const auto longer = fetch_package(server.url(""), "version-9", "content", archive.size() - 1);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().display(),
            "could not fetch " + server.url("/deploy/version-9/content.zip") + ": the server states 18 bytes, 17 expected");
}

TEST(VerifyPackage, AcceptsMatchingPrefixesAndSkipsMissingHashes) {
  const std::string archive = "PK archive of the content package";
  const std::string digest = package_digest(as_bytes(archive));
  const std::string upper_digest = ascii_upper(digest);
  ASSERT_NE(upper_digest, digest);
  const std::vector<std::pair<std::string, bool>> cases{
      {"-", true},           {"", true},
      {digest, true},        {digest.substr(0, 4), true},
      {upper_digest, false}, {std::string(64, digest[0] == '0' ? '1' : '0'), false},
  };
  for (const auto& [hash, accepted] : cases) {
    const auto result = verify_package(ManifestEntry{"content", "content", archive.size(), hash}, as_bytes(archive));
    EXPECT_EQ(result.has_value(), accepted) << hash;
    if (!accepted && !result) {
      EXPECT_EQ(result.error().display(), "content did not match its hash");
    }
  }
}

}  // namespace
}  // namespace velkin
