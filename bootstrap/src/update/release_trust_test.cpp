/*
 * Tests the signature fetch against a FaultServer, the reading of recorded signing times below a
 * temporary root, and the check in a program without keys. The fetch tests share a fixture whose
 * settings count pauses and collect messages, so a retry shows up as a number instead of a wait.
 * The other tests need no server: they write version folders by hand or pass a ReleaseTrust built
 * from lambdas.
 */
#include "update/release_trust.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "release/install_layout.hpp"
#include "support/fault_server.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::FaultServer;
using testing::Reply;
using testing::TempFolder;
using testing::write_test_file;

// Malformed text makes value() throw, so a mistyped time fails the test instead of comparing as
// empty.
SigningTime at(std::string_view text) { return parse_signing_time(text).value(); }

// The signature fetch against a real server: retries and pauses recorded, not slept or printed.
class SignatureFetch : public ::testing::Test {
 protected:
  // The callbacks hold `this`, so the settings must not outlive the fixture.
  FetchSettings settings() {
    FetchSettings settings;
    settings.pause = [this](std::chrono::milliseconds) { ++pauses_; };
    settings.write_error = [this](std::string_view text) {
      const std::lock_guard lock(mutex_);
      errors_ += text;
    };
    return settings;
  }

  FaultServer server_;
  std::mutex mutex_;
  int pauses_ = 0;
  std::string errors_;
};

TEST_F(SignatureFetch, AMissingFileIsAnAnswerAtOnce) {
  server_.serve("/gone/manifest.sig", "", Reply{.status = 410});
  for (const char* path : {"/absent/manifest.sig", "/gone/manifest.sig"}) {
    // Cleared per path, so that the one request expected below belongs to this path; pauses_ and
    // errors_ add up over both and are checked after the loop.
    server_.clear_requests();
    const auto fetched = fetch_signature(server_.url(path), settings());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    EXPECT_EQ(*fetched, std::nullopt) << path;
    EXPECT_EQ(server_.requests().size(), 1u) << path;
  }
  EXPECT_EQ(pauses_, 0);
  EXPECT_EQ(errors_, "");
}

TEST_F(SignatureFetch, ServedFilesComeWholeAndOtherFailuresAreRetried) {
  server_.serve("/release/manifest.sig", "velkin-signature 1\n");
  // The scripted 503 answers first and the served text after it, which gives the one pause and the
  // one message expected below.
  server_.script("/release/manifest.sig", {Reply{.status = 503}});
  const auto fetched = fetch_signature(server_.url("/release/manifest.sig"), settings());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(*fetched, "velkin-signature 1\n");
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(errors_, "  retrying " + server_.url("/release/manifest.sig") + "\n");

  // A server that sends more than any signature could be never gets it all taken.
  server_.serve("/huge/manifest.sig", std::string(200 * 1024, 'x'));
  // 200 KiB is above the 64 KiB that fetch_signature lowers the size bound to, so the result is an
  // error and not a shortened text.
  const auto huge = fetch_signature(server_.url("/huge/manifest.sig"), settings());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, UpdateError::Kind::Fetch);
}

TEST(InstalledSigningTime, IsTheLatestOfTheVersionsCompleteForTheChannel) {
  TempFolder root;
  EXPECT_EQ(installed_signing_time(root.path(), Target::Player), std::nullopt);
  const auto version = [&](std::string_view name, bool complete, std::string_view record) {
    const fs::path folder = version_folder(root.path(), name);
    write_test_file(signing_time_path(folder, Target::Player), record);
    if (complete) write_test_file(channel_copy_path(folder, Target::Player), "version-x\n");
  };
  version("version-1", true, signing_time_record(at("2026-12-01T00:00:00Z")));
  version("version-2", true, "2026-12-05T00:00:00Z");
  version("version-3", false, signing_time_record(at("2026-12-09T00:00:00Z")));  // an install cut off
  version("version-4", true, "yesterday\n");
  // The 9 December of version-3 is left out as incomplete and version-4's text does not parse, so
  // 5 December wins over 1 December, even without a line end in its record.
  EXPECT_EQ(installed_signing_time(root.path(), Target::Player), at("2026-12-05T00:00:00Z"));
  EXPECT_EQ(installed_signing_time(root.path(), Target::Studio), std::nullopt);
  EXPECT_EQ(signing_time_path(version_folder(root.path(), "version-1"), Target::Studio),
            root / "Versions/version-1/LinuxStudio64.signed");
}

// A program without keys neither fetches a signature nor records anything.
TEST(ReleaseSignature, IsNotCheckedWithoutKeys) {
  TempFolder root;
  int fetched = 0;
  // Would answer that there is no signature; the counter shows that the check returned before
  // asking.
  const ReleaseTrust trust{{}, [&](std::string_view, Target) -> std::expected<std::optional<std::string>, UpdateError> {
                             ++fetched;
                             return std::nullopt;
                           },
                           [] { return SigningTime{}; }};
  const auto checked = check_release_signature(trust, root.path(), Target::Player, "https://velkin.games", "version-1\n");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, std::nullopt);
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(ReleaseTrust::embedded().keys.empty()) << "the unit tests run a program without keys";
}

}  // namespace
}  // namespace velkin
