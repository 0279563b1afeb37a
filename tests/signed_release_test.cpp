// Signed releases end to end: the program as a build with release keys is (the test keys of
// support/keys: first and second), console launches against nginx. A signed release installs, a key
// rotated to the second one signs the next, and every refused manifest fails with its own text before a
// package is asked for, leaving the installed version as it was and still starting.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "release/install_layout.hpp"
#include "release/signature.hpp"
#include "support/demo_client.hpp"
#include "support/launch_sandbox.hpp"
#include "tools/signing.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;

constexpr std::string_view installed_version = "version-signed-1-linux";
// Also the name of the folder in a written release that publish links into the variants, so both
// uses must stay the same string.
constexpr std::string_view next_version = "version-signed-2-linux";

SigningKey test_key(std::string_view name) {
  return read_signing_key(fs::path(VELKIN_TESTS_DIR) / "support/keys" / fmt::format("{}.pem", name)).value();
}

// RefusedRelease derives from this fixture and forms a suite of its own, so googletest runs the
// set-up and tear-down below once for each of the two suites. They share the one static server.
class SignedReleases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string program = read_test_file(testing::test_keys_bootstrapper_path());
    const SigningKey first = test_key("first"), second = test_key("second"), unknown = test_key("unknown");

    // The installed release, signed ten days ago.
    const auto installed = write_release(folder("good"), demo_release(installed_version, program));
    // The channel is both the folder the manifest lies in and the name that goes into its
    // signature.
    for (const auto& [channel, manifest] : installed) {
      sign(folder("good") / channel, first, channel, installed_signed_at, std::nullopt);
    }
    // The next release, published in several ways that share its archives.
    const auto next = write_release(folder("next"), demo_release(next_version, program));
    // Rendered once, so that the player variants start from the same manifest text and differ in
    // their signature, or in the one digit that "tampered" changes.
    const std::string player = render_manifest(next.at("LinuxPlayer64"));
    const std::string studio = render_manifest(next.at("LinuxStudio64"));
    // Signed nine days after the installed release, so the newer time lets it through and only the
    // key is different.
    publish("rotated", player, [&](const fs::path& at) { sign(at, second, "LinuxPlayer64", yesterday, std::nullopt); });
    // Signing has to come first: sign reads manifest.txt from disk, and the changed text written
    // afterwards no longer matches that signature.
    publish("tampered", player, [&](const fs::path& at) {
      sign(at, first, "LinuxPlayer64", yesterday, std::nullopt);
      std::string changed = player;
      // The last character is the newline, so size() - 2 is the final digit. A 0 becomes 1 and
      // anything else becomes 0: the text always changes, but keeps its length and a valid digit.
      changed[changed.size() - 2] = changed[changed.size() - 2] == '0' ? '1' : '0';  // a digit of the last hash
      write_test_file(at / "manifest.txt", changed);
    });
    // The studio manifest is served in the player's folder with a signature that does match its
    // text, which leaves the channel name as the only thing to refuse.
    publish("other-channel", studio, [&](const fs::path& at) { sign(at, first, "LinuxStudio64", yesterday, std::nullopt); });
    publish("unknown-key", player, [&](const fs::path& at) { sign(at, unknown, "LinuxPlayer64", yesterday, std::nullopt); });
    // Signed five days ago, still later than the installed release's ten, so the refusal comes
    // from the expiry a day ago and not from the age of the signature.
    publish("expired", player, [&](const fs::path& at) { sign(at, first, "LinuxPlayer64", yesterday - days(4), yesterday); });
    publish("older", player, [&](const fs::path& at) { sign(at, first, "LinuxPlayer64", older_signed_at, std::nullopt); });
    // The empty step leaves the folder without a manifest.sig.
    publish("unsigned", player, [](const fs::path&) {});

    NginxOptions options;
    options.release = folder("good");
    options.extra_server_config = site_per_folder_config(server_.releases());
    server_.start(std::move(options));
  }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "nginx is not installed";
  }

  static fs::path folder(std::string_view variant) { return server_.releases() / variant; }
  static std::string base(std::string_view variant) { return fmt::format("{}/{}", server_->base_url(), variant); }

  // Signs the bytes manifest.txt holds at the moment of the call, so the manifest must already be
  // written. The signature goes next to it; std::nullopt gives it no expiry.
  static void sign(const fs::path& channel_folder, const SigningKey& key, std::string_view channel, SigningTime at,
                   std::optional<SigningTime> expires) {
    const auto file = key.sign(channel, at, expires, read_test_file(channel_folder / "manifest.txt")).value();
    write_test_file(channel_folder / "manifest.sig", render_signature_file(file));
  }

  // A release folder that serves `manifest` as the player's, with the next release's archives.
  template <typename Then>
  static void publish(std::string_view variant, const std::string& manifest, Then then) {
    fs::create_directories(folder(variant));
    // Links to the next release's archives instead of copying them, so that release must be
    // written before. Creating the link throws when the name exists: a variant can be published
    // only once in the same tree.
    fs::create_directory_symlink(folder("next") / next_version, folder(variant) / next_version);
    write_test_file(folder(variant) / "LinuxPlayer64/manifest.txt", manifest);
    // Runs last because the callbacks sign, and in one case replace, the manifest just written.
    then(folder(variant) / "LinuxPlayer64");
  }

  // A console launch of the program with release keys, in `sandbox`, against the variant's base.
  static ProcessResult launch(const LaunchSandbox& sandbox, std::string_view variant, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--console", "--base", base(variant)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return sandbox.run(arguments);
  }

  // The requests nginx logged for one variant ("GET /<variant>/deploy/... <status> <range>"), once at
  // least `count` are there (nginx logs a request a moment after answering it).
  static std::vector<std::string> requests(std::string_view variant, std::size_t count = 0) {
    // Polls for up to 3 seconds (300 waits of 10 ms) and then returns what is there, even if fewer
    // than `count`, so callers check the size themselves. Lines are not split by launch: earlier
    // launches against the same variant count too.
    std::vector<std::string> lines;
    for (int wait = 0; wait < 300; ++wait) {
      lines = server_->requests();
      std::erase_if(lines, [&](const std::string& line) { return line.find(fmt::format(" /{}/", variant)) == std::string::npos; });
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  // Only the beginning of a log line, to be used with starts_with: the end of the requested range
  // may follow the dash.
  static std::string request(std::string_view variant, std::string_view file) {
    return fmt::format("GET /{}/deploy/LinuxPlayer64/{} HTTP/1.1 206 bytes=0-", variant, file);
  }

  // Every file below the folder with its contents.
  static std::map<std::string, std::string> files_below(const fs::path& root) {
    // Keys are relative paths, so comparing two of these maps finds added, removed and changed
    // files, but not a change in empty folders.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = read_test_file(item.path());
    }
    return files;
  }

  // Taken once per run and cut to whole seconds, so the times signed in the set-up and the texts
  // the tests expect come from the same value. The two times below are computed from it and must
  // stay after it.
  static inline const SigningTime yesterday =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - days(1);
  static inline const SigningTime installed_signed_at = yesterday - days(9);
  // Twenty days ago, ten days before the installed release was signed.
  static inline const SigningTime older_signed_at = installed_signed_at - days(10);
  static inline SharedNginx server_;
};

TEST_F(SignedReleases, ASignedReleaseInstallsAndTheFastPathAsksForItsSignatureToo) {
  const LaunchSandbox sandbox(testing::test_keys_bootstrapper_path());
  const auto installed = launch(sandbox, "good");
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_NE(installed.out.find("Installing Velkin ..."), std::string::npos) << installed.out;
  const fs::path folder = version_folder(sandbox.install_root(), installed_version);
  EXPECT_EQ(read_test_file(signing_time_path(folder, Target::Player)), format_signing_time(installed_signed_at) + "\n");
  // Waits for seven lines, not just the two checked here, so that the install's requests are in
  // the log before its size serves as the starting point for the second launch.
  const auto first = requests("good", 7);
  ASSERT_GE(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with(request("good", "manifest.txt"))) << first[0];
  EXPECT_TRUE(first[1].starts_with(request("good", "manifest.sig"))) << first[1];

  const auto again = launch(sandbox, "good");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("Installing"), std::string::npos) << again.out;
  // With 7 lines from before, this waits for 9 and drops the first 7. Exactly two left means the
  // second launch asked for the manifest and its signature but no package.
  auto fast_path = requests("good", first.size() + 2);
  fast_path.erase(fast_path.begin(), fast_path.begin() + static_cast<std::ptrdiff_t>(first.size()));
  ASSERT_EQ(fast_path.size(), 2u);
  EXPECT_TRUE(fast_path[0].starts_with(request("good", "manifest.txt"))) << fast_path[0];
  EXPECT_TRUE(fast_path[1].starts_with(request("good", "manifest.sig"))) << fast_path[1];
}

TEST_F(SignedReleases, AReleaseSignedWithTheSecondKeyInstallsOverTheFirst) {
  const LaunchSandbox sandbox(testing::test_keys_bootstrapper_path());
  ASSERT_EQ(launch(sandbox, "good").status, 0);
  const auto upgraded = launch(sandbox, "rotated");
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_NE(upgraded.out.find("Upgrading Velkin ..."), std::string::npos) << upgraded.out;
  const fs::path folder = version_folder(sandbox.install_root(), next_version);
  EXPECT_EQ(read_test_file(signing_time_path(folder, Target::Player)), format_signing_time(yesterday) + "\n");
  // The upgrade also removes the folder of the version it replaces.
  EXPECT_FALSE(fs::exists(version_folder(sandbox.install_root(), installed_version)));
}

class RefusedRelease : public SignedReleases, public ::testing::WithParamInterface<std::string> {
 protected:
  // A variant missing from this map makes at() throw, so a new one needs a text here, a publish
  // call in the set-up and a value in the instantiation.
  static std::string expected_text(const std::string& variant) {
    const std::map<std::string, std::string> texts{
        {"tampered", "the signature does not match the manifest"},
        {"other-channel", "the manifest is signed for LinuxStudio64, not LinuxPlayer64"},
        {"unknown-key", "the manifest is signed by an unknown key " + key_id(test_key("unknown").public_key())},
        {"expired", "the manifest's signature expired at " + format_signing_time(yesterday)},
        {"older", "the manifest was signed before the installed version"},
        {"unsigned", "the manifest is not signed"},
    };
    return texts.at(variant);
  }
};

TEST_P(RefusedRelease, FailsWithItsTextAndTheInstalledVersionStillStarts) {
  const std::string variant = GetParam();
  const LaunchSandbox sandbox(testing::test_keys_bootstrapper_path());
  ASSERT_EQ(launch(sandbox, "good").status, 0);
  const fs::path installed = version_folder(sandbox.install_root(), installed_version);
  // Taken before the refused launch, to show afterwards that it left the installed files as they
  // were.
  const auto before = files_below(installed);

  const auto refused = launch(sandbox, variant);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "install failed: " + expected_text(variant) + "\n");
  // Output that ends here shows the launch never got as far as announcing an install or upgrade.
  EXPECT_TRUE(refused.out.ends_with("Connecting to Velkin...\n")) << refused.out;
  // Two holds for "unsigned" as well: the signature is asked for even though the server has none,
  // and that request is logged too.
  const auto asked = requests(variant, 2);
  EXPECT_EQ(asked.size(), 2u) << "the manifest and its signature, no package";
  EXPECT_TRUE(std::ranges::none_of(asked, [](const std::string& line) { return line.find(".zip") != std::string::npos; }));
  EXPECT_EQ(files_below(installed), before);
  EXPECT_FALSE(fs::exists(version_folder(sandbox.install_root(), next_version)));

  // This launch passes a link, so the client starts; the working folder it records shows that it
  // ran from the version installed before the refusal.
  const auto started = launch(sandbox, "good", {"velkin-player:gameinfo:T1cket+placeid:7"});
  EXPECT_EQ(started.status, 0) << started.err;
  const auto record = wait_for_demo_record(sandbox.client_record());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->working_folder, installed.string());
}

INSTANTIATE_TEST_SUITE_P(EachCase, RefusedRelease,
                         ::testing::Values("tampered", "other-channel", "unknown-key", "expired", "older", "unsigned"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // googletest accepts only letters, digits and underscores in these
                           // names, so "other-channel" becomes "other_channel".
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace velkin::testing
