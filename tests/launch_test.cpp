// Console launches of the built program against nginx, in a home of their own: the printed sequence,
// rejected and studio links, the client beside the bootstrapper, the scheme registration and failures.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/demo_client.hpp"
#include "support/launch_sandbox.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

// Launches the built bootstrapper with --console against a local release server and compares its
// output, exit status, files and the record written by the demo client. The expected console text
// is computed from the server's manifest by the progress helpers, and ConsoleLaunch puts it
// together with the fixed lines. SchemeRegistration builds on that fixture and adds recording
// wrappers for the desktop commands, which work only when the launch gets the sandbox's search
// path as PATH. A started client runs on its own, so tests wait for its record before they read
// it. This array's order is also the order in which registrations are expected.
constexpr std::array<std::string_view, 6> schemes{"velkin-player", "velkin-studio", "velkin-client",
                                                  "q71-player",    "q71-studio",    "q71-client"};

// The line the console shows after each package: percent of the declared bytes and a 25-step bar.
std::string progress_line(std::uint64_t done, std::uint64_t total) {
  // Integer division rounds down, so 100 appears only once all bytes are done. The total must not
  // be zero.
  const auto percent = static_cast<unsigned>(done * 100 / total);
  // Each step of the bar stands for 4 percent: 1 of 3 bytes gives 33, so 8 hashes, 17 dots and "
  // 33%". The line starts with a carriage return and has no newline, so each one overwrites the
  // last on a terminal, and whatever is printed next follows directly after the percent sign.
  return fmt::format("\r  [{}{}] {:>3}%", std::string(percent / 4, '#'), std::string(25 - percent / 4, '.'), percent);
}

// The progress lines of a fresh install of the channel: one per package, in manifest order.
std::string progress_lines(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& entry : manifest.entries) total += entry.size;
  std::string lines;
  std::uint64_t done = 0;
  // The sum is advanced inside the argument, so each line shows the bytes up to and including its
  // own package, and the last one reaches 100%.
  for (const auto& entry : manifest.entries) lines += progress_line(done += entry.size, total);
  return lines;
}

class ConsoleLaunch : public testing::ReleaseServerSuite {
 protected:
  // A console launch from the sandbox against the good release.
  ProcessResult launch(std::vector<std::string> arguments, const Environment& changes = {}) const {
    // The fixed options go in front, so a link passed by the caller stays at the end of the
    // command line.
    arguments.insert(arguments.begin(), {"--console", "--base", server_->base_url()});
    return sandbox_.run(arguments, changes);
  }

  // What a fresh player install prints, from "install root" to "installed at".
  std::string installed_player(const std::string& root, const std::string& folder) const {
    // There is no newline between the last bar and "Configuring Velkin...", because progress lines
    // do not end with one.
    return "install root: " + root + "\nConnecting to Velkin...\nInstalling Velkin ...\n" +
           progress_lines(server_->manifest("LinuxPlayer64")) +
           "Configuring Velkin...\nready: " + std::string(launch_release_version) + "\ninstalled at: " + folder + "\n";
  }
  std::string installed_player_without_link(const std::string& root, const std::string& folder) const {
    return installed_player(root, folder) + "no launch link given, stopping here\n";
  }
};

TEST_F(ConsoleLaunch, WithoutALinkInstallsAndPrintsEveryStepInOrder) {
  const auto result = launch({});
  EXPECT_EQ(result.status, 0) << result.err;
  // Compares the whole output, so an extra, missing or reordered line fails, not just a changed
  // one.
  EXPECT_EQ(result.out,
            installed_player_without_link(sandbox_.install_root().string(), sandbox_.version_folder().string()));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxPlayer64.manifest"));
  EXPECT_EQ(read_test_file(sandbox_.version_folder() / "VelkinBootstrapper"), bootstrapper_bytes());
  EXPECT_FALSE(fs::exists(sandbox_.client_record())) << "nothing was started";
}

TEST_F(ConsoleLaunch, ARejectedLinkIsReportedAndTheInstallGoesOn) {
  const auto result = launch({"velkin-player:placelauncherurl:https%3A%2F%2Fevil.example%2Fjoin+placeid:7"});
  EXPECT_EQ(result.status, 0);
  // The message shows the address after percent-decoding: "%3A%2F%2F" in the link has become
  // "://".
  EXPECT_EQ(result.err, "bad launch link: https://evil.example/join is not an allowed launch url\n");
  // Apart from the error line, a rejected link leaves the same output as no link at all, down to
  // "no launch link given".
  EXPECT_EQ(result.out,
            installed_player_without_link(sandbox_.install_root().string(), sandbox_.version_folder().string()));
  EXPECT_FALSE(fs::exists(sandbox_.client_record()));
}

TEST_F(ConsoleLaunch, AnEditLinkInstallsAndStartsTheStudioWhateverTheTarget) {
  const std::string ticket = "T1cket-s3cret", code = "Auth-c0de";
  // The mode is in capitals here and must still select the studio, even against "--target player"
  // below.
  const std::string link = "velkin-player:1+launchmode:EDIT+gameinfo:" + ticket + "+authcode:" + code +
                           "+placelauncherurl:https%3A%2F%2Fvelkin.games%2Fjoin%3Fa%3D1+userid:5+placeid:7"
                           "+launchtime:9+browsertrackerid:3+channel:beta";
  const auto result = launch({"--target", "player", link});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record) << result.out << result.err;
  EXPECT_EQ(record->working_folder, sandbox_.version_folder().string());
  // The arguments come in the program's order, not the link's: the link has the ticket before the
  // code and launchtime before browsertrackerid comes after userid and placeid, yet the code is
  // expected first. The join address arrives decoded, and the link's channel is not passed on. The
  // client must get the real ticket and code, while the console shows only asterisks.
  EXPECT_THAT(record->arguments,
              ::testing::ElementsAre("--app", "--studioAuthCode", code, "--authenticationTicket", ticket,
                                     "--joinScriptUrl", "https://velkin.games/join?a=1", "--userId", "5", "--placeId",
                                     "7", "--launchtime", "9", "--browserTrackerId", "3"));
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxStudio64.manifest"));
  EXPECT_FALSE(fs::exists(sandbox_.version_folder() / "LinuxPlayer64.manifest"));

  const std::string studio = (sandbox_.version_folder() / "VelkinStudio").string();
  EXPECT_THAT(result.out,
              ::testing::HasSubstr("\ninstalled at: " + sandbox_.version_folder().string() + "\n\nlaunching " + studio +
                                   " --app --studioAuthCode ******** --authenticationTicket ******** "
                                   "--joinScriptUrl https://velkin.games/join?a=1 --userId 5 --placeId 7 "
                                   "--launchtime 9 --browserTrackerId 3\n"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("started\n"));
  // Both streams are searched, since a secret could also slip out in an error message.
  for (const auto& secret : {ticket, code}) {
    EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

TEST_F(ConsoleLaunch, AClientBesideTheBootstrapperIsStartedWithoutAnyRequest) {
  install_demo_client(sandbox_.bin(), "VelkinPlayerBeta");
  write_client_content(sandbox_.bin());
  // The server's log may already hold requests, so the check compares the count before and after
  // the launch instead of expecting zero.
  const auto requests_before = server_->nginx().requests().size();

  const auto result = launch({"velkin-player:gameinfo:T1cket+placeid:7"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(server_->nginx().requests().size(), requests_before) << "no request at all";
  const std::string bin = sandbox_.bin().string();
  EXPECT_TRUE(result.out.starts_with("install root: " + sandbox_.install_root().string() +
                                     "\nusing the client beside the bootstrapper\ninstalled at: " + bin +
                                     "\n\nlaunching " + bin +
                                     "/VelkinPlayerBeta --app --authenticationTicket ******** --placeId 7\n"))
      << result.out;
  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->working_folder, bin);
  EXPECT_THAT(record->arguments, ::testing::ElementsAre("--app", "--authenticationTicket", "T1cket", "--placeId", "7"));
  // Starting the client from the bootstrapper's own folder must not leave even an empty version
  // tree behind.
  EXPECT_FALSE(fs::exists(sandbox_.install_root() / "Versions"));
}

TEST_F(ConsoleLaunch, InstallFailuresEndWithStatusOne) {
  struct Case {
    std::string base;
    std::string message;
    std::string printed_after_connecting;  // on standard output
  };
  // Every progress line starts with a carriage return, the first at index 0. The inner search from
  // 1 finds the start of the second line, the outer one the start of the third, and cutting there
  // keeps exactly two lines.
  const std::string player_progress = progress_lines(server_->manifest("LinuxPlayer64"));
  // The manifest lists bootstrapper and client before content, whose hash is wrong.
  const std::string two_packages =
      player_progress.substr(0, player_progress.find('\r', player_progress.find('\r', 1) + 1));
  // The broken manifest fails before "Installing" is printed, so nothing follows "Connecting". The
  // wrong hash is found only at the third package, so the bars of the first two are already on the
  // console.
  const Case cases[] = {
      {server_->broken_manifest_base_url(), "could not fetch the manifest has no version", ""},
      {server_->broken_hash_base_url(), "content did not match its hash", "Installing Velkin ...\n" + two_packages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // A sandbox for each case, so that files from one failed install cannot influence the next.
    const LaunchSandbox sandbox;
    // The link is valid, so the missing client record below shows that a failed install stops the
    // launch before the client is started.
    const auto result = sandbox.run({"--console", "--base", c.base, "velkin-player:gameinfo:T+placeid:7"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "install failed: " + c.message + "\n");
    EXPECT_EQ(result.out, "install root: " + sandbox.install_root().string() + "\nConnecting to Velkin...\n" +
                              c.printed_after_connecting);
    EXPECT_FALSE(fs::exists(sandbox.client_record()));
  }
}

TEST_F(ConsoleLaunch, AnotherBootstrapperInTheReleaseReplacesTheRunningCopyWhichLaterStartsTidyUp) {
  const std::string old_bytes = bootstrapper_bytes();
  const auto result = sandbox_.run({"--console", "--base", server_->replacing_base_url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, ::testing::HasSubstr("100%Configuring Velkin...\nthe launcher replaced itself with the one "
                                               "from this release\nready: " +
                                               std::string(replacing_release_version) + "\n"));
  // The release's copy is the old program plus one newline, which makes it different but still
  // able to run. Comparing inside EXPECT_TRUE keeps a failure from printing two whole binaries.
  EXPECT_TRUE(read_test_file(sandbox_.bootstrapper()) == old_bytes + "\n");
  const fs::path aside = sandbox_.bin() / "VelkinBootstrapper.old";
  EXPECT_TRUE(read_test_file(aside) == old_bytes);

  // The replacement runs, and its start removes the file set aside.
  const auto where = sandbox_.run({"--where"});
  // The answer comes from the replacement itself, as the bootstrapper's path now holds the new
  // file.
  EXPECT_EQ(where.out, sandbox_.install_root().string() + "\n");
  EXPECT_FALSE(fs::exists(aside));
}

// Scheme registration as the desktop sees it: through the real xdg-utils, with recording wrappers in
// front of the two commands that the program runs.
class SchemeRegistration : public ConsoleLaunch {
 protected:
  void SetUp() override {
    ConsoleLaunch::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so this one has to check for
    // itself before it goes on.
    if (IsSkipped()) return;
    for (const char* tool : {"xdg-mime", "update-desktop-database", "desktop-file-validate"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Only the two commands the program runs are wrapped. The validator is called by the test
    // alone and stays out of the log.
    sandbox_.record_commands({"xdg-mime", "update-desktop-database"});
  }

  fs::path log() const { return sandbox_.commands_log(); }
  std::string search_path() const { return sandbox_.search_path(); }

  std::string query_default(std::string_view scheme) const {
    ProcessOptions options;
    // Uses the sandbox's plain environment, so the query reads the same home into which the launch
    // wrote its registrations.
    options.environment = sandbox_.environment();
    return run_process({"xdg-mime", "query", "default", fmt::format("x-scheme-handler/{}", scheme)}, options).out;
  }
};

TEST_F(SchemeRegistration, ALaunchRegistersEverySchemeOnceAndASecondOneTouchesNothing) {
  const auto first = launch({}, {{"PATH", search_path()}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");

  // Two commands for each of the six schemes, in array order: the database update comes before the
  // default is set, twelve lines in all.
  std::string expected_log;
  for (const auto scheme : schemes) {
    expected_log += fmt::format("update-desktop-database {}\nxdg-mime default {}.desktop x-scheme-handler/{}\n",
                                sandbox_.applications().string(), scheme, scheme);
  }
  EXPECT_EQ(read_test_file(log()), expected_log);
  EXPECT_EQ(read_test_file(sandbox_.applications() / "velkin-player.desktop"),
            "[Desktop Entry]\nType=Application\nName=Velkin\nExec=" + sandbox_.bootstrapper().string() +
                " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/velkin-player;\n");

  std::map<std::string_view, fs::file_time_type> written;
  for (const auto scheme : schemes) {
    SCOPED_TRACE(scheme);
    const fs::path entry = sandbox_.applications() / fmt::format("{}.desktop", scheme);
    EXPECT_EQ(query_default(scheme), fmt::format("{}.desktop\n", scheme));
    const auto validated = run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validated.status, 0);
    EXPECT_EQ(validated.out + validated.err, "");
    // Kept to compare after the second launch: an entry written again, even with the same text,
    // would get a newer time.
    written[scheme] = fs::last_write_time(entry);
  }

  // With the old log gone, any wrapped command that the second launch runs would create the file
  // again, so its absence is enough to show that none ran.
  fs::remove(log());
  const auto second = launch({}, {{"PATH", search_path()}});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(fs::exists(log())) << "no command ran: " << read_test_file(log());
  for (const auto scheme : schemes) {
    EXPECT_EQ(fs::last_write_time(sandbox_.applications() / fmt::format("{}.desktop", scheme)), written[scheme])
        << scheme;
  }
}

TEST_F(SchemeRegistration, WithoutHomeEverySchemeIsReportedAndTheLaunchGoesOn) {
  // The nullopt removes HOME from the environment instead of setting it to an empty text. PATH
  // still leads to the wrappers, so a command run despite the missing HOME would show up in the
  // log.
  const auto result =
      launch({"velkin-player:gameinfo:T1cket+placeid:7"}, {{"HOME", std::nullopt}, {"PATH", search_path()}});
  EXPECT_EQ(result.status, 0);
  std::string expected;
  // One line per scheme: the first failure must not end the loop over the others, and the launch
  // must still finish with status 0.
  for (const auto scheme : schemes) expected += fmt::format("could not register {}: no HOME to write into\n", scheme);
  EXPECT_EQ(result.err, expected);
  EXPECT_FALSE(fs::exists(log()));
  // Without HOME the install root is "Velkin" in the working folder, and the client starts from there.
  const std::string folder = "Velkin/Versions/" + std::string(launch_release_version);
  EXPECT_TRUE(result.out.starts_with(installed_player("Velkin", folder) + "\nlaunching " + folder +
                                     "/VelkinPlayerBeta --app --authenticationTicket ******** --placeId 7\n"))
      << result.out;
  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record);
  // The console shows the relative folder, but the client reports an absolute one, so the sandbox
  // folder in which the launch ran is put in front.
  EXPECT_EQ(record->working_folder, (sandbox_.folder() / folder).string());
}

}  // namespace
}  // namespace velkin::testing
