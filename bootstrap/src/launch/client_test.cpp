/*
 * Checks how a launch link becomes the client's command line, which folder a client is taken from,
 * and when one is refused instead of started. The argument tests compare plain values. The
 * StartedClient tests install a demo client in a temporary folder, start it as a separate process
 * and read back the record it writes, which holds its working folder and arguments. The path of
 * that record travels through an environment variable, so it must be set before a launch. Console
 * text is compared in full in most places, which also pins down how often each message appears.
 */
#include "launch/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/captured_stream.hpp"
#include "support/demo_client.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Distinctive enough to search for: the record must hold it as it is, while console output must
// not hold it at all.
constexpr std::string_view ticket = "TICKET-secret-7f3a";
constexpr std::string_view studio_code = "STUDIO-secret-91c2";

// Console output captured in memory.
class CapturedConsole {
 public:
  // Filled by position, output before errors; swapping them would make the checks of out() and
  // err() read each other's text.
  ConsoleStreams streams() const { return {out_.get(), err_.get()}; }
  std::string out() { return out_.text(); }
  std::string err() { return err_.text(); }

 private:
  testing::CapturedStream out_;
  testing::CapturedStream err_;
};

// Changes our working folder for the life of the object.
class ScopedCurrentFolder {
 public:
  // The old folder is read in the initialiser, before the body moves away from it. The working
  // folder belongs to the whole process, so a client started meanwhile sees the change too.
  explicit ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  // The previous folder must still exist here: an exception that leaves a destructor ends the
  // program.
  ~ScopedCurrentFolder() { fs::current_path(previous_); }
  // A copy would switch the folder back a second time, whenever it happened to be destroyed.
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  fs::path previous_;
};

// The content a client folder must hold for a client beside the bootstrapper to count.
void fill_client_content(const fs::path& folder) {
  // Each folder gets a file, so none of them is left empty.
  for (const char* name : {"fonts", "scripts", "sky", "textures", "animations"}) {
    testing::write_test_file(folder / "content" / name / "item", "x");
  }
  // Gives six files, the first being platformcontent/pc/textures/sky/sky512_rt.tex.
  for (const char* face : {"rt", "lf", "up", "dn", "bk", "ft"}) {
    testing::write_test_file(folder / "platformcontent/pc/textures/sky" / (std::string("sky512_") + face + ".tex"), "t");
  }
}

// Turns into --app, --authenticationTicket, the ticket and then the rest, so the ticket is
// argument 2. The launch mode is not passed on.
LaunchLink play_link() {
  return {"play",
          {{"launchmode", "play"}, {"gameinfo", std::string(ticket)}, {"placelauncherurl", "https://velkin.games/join"},
           {"userid", "5"}, {"placeid", "7"}}};
}

TEST(ClientArguments, FollowTheTable) {
  struct Case {
    std::string name;
    LaunchLink link;
    // The whole list is compared, so an extra, missing or misplaced argument fails the row as
    // well.
    Strings expected;
  };
  const std::vector<Case> cases{
      {"every passed parameter, in order",
       {"play",
        {{"launchmode", "play"}, {"gameinfo", "T"}, {"placelauncherurl", "U"}, {"userid", "5"}, {"placeid", "7"},
         {"launchtime", "9"}, {"browsertrackerid", "3"}}},
       {"--app", "--authenticationTicket", "T", "--joinScriptUrl", "U", "--userId", "5", "--placeId", "7",
        "--launchtime", "9", "--browserTrackerId", "3"}},
      {"studio code first in edit mode, whatever its case",
       {"EDIT", {{"launchmode", "EDIT"}, {"authcode", "A"}, {"ticket", "T"}}},
       {"--app", "--studioAuthCode", "A", "--authenticationTicket", "T"}},
      {"edit without a code", {"edit", {{"launchmode", "edit"}, {"placeid", "1"}}}, {"--app", "--placeId", "1"}},
      {"a code outside edit mode", {"play", {{"launchmode", "play"}, {"authcode", "A"}}}, {"--app"}},
      {"gameinfo wins over ticket",
       {"play", {{"launchmode", "play"}, {"gameinfo", "G"}, {"ticket", "T"}}},
       {"--app", "--authenticationTicket", "G"}},
      {"only a place", {"play", {{"placeid", "7"}}}, {"--app", "--placeId", "7"}},
      {"empty values are passed", {"", {{"launchmode", ""}, {"gameinfo", ""}}}, {"--app", "--authenticationTicket", ""}},
      {"parameters the client does not take",
       {"play",
        {{"launchmode", "play"}, {"zendrylocale", "de"}, {"gamelocale", "fr"}, {"channel", "c"}, {"universeid", "u"},
         {"jobid", "j"}, {"accesscode", "a"}, {"linkcode", "l"}, {"web", "w"}}},
       {"--app"}},
      {"core scripts sit between the place and the launch time",
       {"play", {{"placeid", "7"}, {"corescripts", "C"}, {"launchtime", "9"}}},
       {"--app", "--placeId", "7", "--corescripts", "C", "--launchtime", "9"}},
  };
  // The rows share this one line, so the name is what tells a failing row apart.
  for (const auto& c : cases) EXPECT_EQ(client_arguments(c.link), c.expected) << c.name;
}

TEST(ClientArguments, MaskedLineHidesTheSecretsOnly) {
  const Strings arguments{"--app", "--studioAuthCode", std::string(studio_code), "--authenticationTicket",
                          std::string(ticket), "--userId", "5"};
  // The value after each of the two secret options is replaced by eight asterisks whatever its
  // length, while the user id stays readable.
  EXPECT_EQ(masked_command_line(arguments),
            "--app --studioAuthCode ******** --authenticationTicket ******** --userId 5");
  // A secret that looks like an option is still hidden.
  EXPECT_EQ(masked_command_line(Strings{"--app", "--authenticationTicket", "--studioAuthCode", "--placeId", "7"}),
            "--app --authenticationTicket ******** ******** 7");
}

// Gives each test its own folder, record path and console. A test that starts a client has to wait
// for the record, because the client runs as a process of its own.
class StartedClient : public ::testing::Test {
 protected:
  // Set in our own environment, from which the started client learns where to write its record.
  void SetUp() override { environment_.set(testing::demo_record_variable, record_path().string()); }
  fs::path record_path() const { return temp_ / "record"; }

  // Declared first and so destroyed last: the folder is still there while the other members are
  // torn down.
  testing::TempFolder temp_;
  testing::ScopedEnvironment environment_;
  CapturedConsole console_;
};

TEST_F(StartedClient, InstalledClientStartsFromTheInstalledFolder) {
  const fs::path older = temp_ / "root/Versions/version-a";
  const fs::path installed = temp_ / "root/Versions/version-b";
  // Both versions hold a working client, so only the recorded working folder can tell which of
  // them was started.
  testing::install_demo_client(older, "VelkinPlayerBeta");
  testing::install_demo_client(installed, "VelkinPlayerBeta");

  start_installed_client(installed, play_link(), Target::Player, console_.streams());

  EXPECT_EQ(console_.out(), "started\n");
  EXPECT_EQ(console_.err(), "");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  // The temporary path may contain symbolic links, so the expected folder is resolved before it is
  // compared.
  EXPECT_EQ(record->working_folder, fs::canonical(installed).string());
  EXPECT_EQ(record->arguments, client_arguments(play_link()));
  // Position 2 follows --app and --authenticationTicket; the client must get the real ticket here,
  // not the asterisks.
  EXPECT_EQ(record->arguments[2], ticket);
}

TEST_F(StartedClient, InstalledFolderWithoutTheClientFallsBackToTheOneBeside) {
  const fs::path older = temp_ / "root/Versions/version-a";
  testing::install_demo_client(older, "VelkinStudio");
  const fs::path installed = temp_ / "root/Versions/version-b";
  // The version folder exists but holds no client, which is what sends the launch looking beside
  // the bootstrapper.
  fs::create_directories(installed);

  // Nothing beside us either (our folder and an empty working folder): version-a is not tried.
  fs::create_directory(temp_ / "empty");
  {
    // The working folder is one of the places searched, so it must be empty for this half of the
    // test.
    ScopedCurrentFolder current(temp_ / "empty");
    start_installed_client(installed, play_link(), Target::Studio, console_.streams());
  }
  EXPECT_EQ(console_.err(), "nothing is installed to start\n");
  EXPECT_EQ(console_.out(), "");

  // A client with its content in the working folder is the one beside the bootstrapper.
  const fs::path beside = temp_ / "beside";
  testing::install_demo_client(beside, "VelkinStudio");
  {
    ScopedCurrentFolder current(beside);
    // Without its content it does not count.
    EXPECT_EQ(client_beside_bootstrapper(Target::Studio), std::nullopt);
    fill_client_content(beside);
    // Compared with current_path() because the system may report the working folder under another
    // spelling than `beside`.
    EXPECT_EQ(client_beside_bootstrapper(Target::Studio), fs::current_path() / "VelkinStudio");
    // The content is complete now, but the folder holds only the studio's executable.
    EXPECT_EQ(client_beside_bootstrapper(Target::Player), std::nullopt);
    start_installed_client(installed, play_link(), Target::Studio, console_.streams());
  }
  // The console still holds the first attempt's output, which was empty, so this text comes from
  // the second attempt alone.
  EXPECT_EQ(console_.out(), "started\n");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(beside).string());
}

TEST_F(StartedClient, InstalledClientThatCannotStartIsReported) {
  const fs::path version = temp_ / "root/Versions/version-a";
  testing::write_test_file(version / "VelkinGVXService", "not executable");
  // With no execute bit at all, even root may not run the file, so the outcome does not depend on
  // who runs the tests.
  fs::permissions(version / "VelkinGVXService", fs::perms(0644));
  start_installed_client(version, play_link(), Target::Server, console_.streams());
  EXPECT_EQ(console_.err(), "could not start: Permission denied (os error 13)\n");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(StartedClient, NothingInstalled) {
  fs::create_directory(temp_ / "empty");
  // Keeps a client in the folder the tests were started from out of the result. It is destroyed
  // before the fixture's temporary folder, so the process has left that folder by then.
  ScopedCurrentFolder current(temp_ / "empty");
  start_installed_client(temp_ / "no-root/Versions/version-a", play_link(), Target::Player, console_.streams());
  EXPECT_EQ(console_.err(), "nothing is installed to start\n");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(StartedClient, LaunchInFolderShowsAMaskedLineAndPassesTheRealValues) {
  const fs::path folder = temp_ / "Versions/version-a";
  const fs::path executable = testing::install_demo_client(folder, "VelkinStudio");
  const LaunchLink link{"edit",
                        {{"launchmode", "edit"}, {"authcode", std::string(studio_code)}, {"ticket", std::string(ticket)},
                         {"placeid", "7"}}};

  EXPECT_EQ(launch_in_folder(folder, Target::Studio, link, console_.streams()), 0);

  // The printed line masks the code and the ticket and keeps the place; the record below shows
  // that the masking touches only the text, not the arguments.
  EXPECT_EQ(console_.out(), "\nlaunching " + executable.string() +
                                " --app --studioAuthCode ******** --authenticationTicket ******** --placeId 7\nstarted\n");
  EXPECT_EQ(console_.err(), "");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(folder).string());
  EXPECT_EQ(record->arguments, (Strings{"--app", "--studioAuthCode", std::string(studio_code),
                                        "--authenticationTicket", std::string(ticket), "--placeId", "7"}));
}

// Another user who can write to a shared working folder (or to a version folder) could plant a client
// there that would receive the ticket. Run as root, the tests give files away to "nobody" (65534), whose
// group "nogroup" also holds the user "sync".
TEST_F(StartedClient, ClientsThatAnotherUserControlsAreNeverStarted) {
  // Without root the chown calls could not work, so the test fails at once instead of checking
  // folders that are still ours.
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files away, which needs root";
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& executable)> plant;
    // Chooses the path that the refusal names: the folder when true, the executable when false.
    bool folder_at_fault;
    std::string why;
  };
  const std::vector<Case> cases{
      {"another user's folder", [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       true, "it belongs to another user"},
      {"a world-writable folder", [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms(0777)); },
       true, "every user can write to it"},
      {"a folder a shared group can write to",
       [](const fs::path& folder, const fs::path&) {
         // The group must be foreign as well as able to write: mode 0775 with root's own group is
         // accepted in FoldersOfOurOwnInstallsAreStarted.
         ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
         fs::permissions(folder, fs::perms(0775));
       },
       true, "other users of its group can write to it"},
      {"another user's client", [](const fs::path&, const fs::path& executable) { ASSERT_EQ(::chown(executable.c_str(), 65534, 0), 0); },
       false, "it belongs to another user"},
      {"a client every user can write to",
       [](const fs::path&, const fs::path& executable) { fs::permissions(executable, fs::perms(0777)); }, false,
       "every user can write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = temp_ / "shared";
    // The path is reused, so the owner and mode planted by the row before have to go first.
    fs::remove_all(folder);
    const fs::path executable = testing::install_demo_client(folder, "VelkinPlayerBeta");
    // With its content the folder would count as a client beside the bootstrapper, which leaves
    // ownership or mode as the only reason to refuse it.
    fill_client_content(folder);
    // Comes last, once every file is in place, so that nothing written later alters what was
    // planted.
    c.plant(folder, executable);
    const std::string refusal =
        fmt::format("not using {}: {}\n", (c.folder_at_fault ? folder : executable).string(), c.why);

    // Hides nothing from the row before: each row needs an empty console for the exact comparison
    // below.
    CapturedConsole console;
    {
      // The working folder as a candidate beside the bootstrapper, and the installed folder of a launch.
      ScopedCurrentFolder current(folder);
      EXPECT_EQ(client_beside_bootstrapper(Target::Player, console.streams().err), std::nullopt);
      start_installed_client(folder, play_link(), Target::Player, console.streams());
    }
    EXPECT_EQ(launch_in_folder(folder, Target::Player, play_link(), console.streams()), 1);
    // The first refusal comes from client_beside_bootstrapper. The next two come from
    // start_installed_client, which meets the same folder as the installed one and then as the
    // working folder before it gives up. The last comes from launch_in_folder.
    EXPECT_EQ(console.err(), refusal + refusal + refusal + "nothing is installed to start\n" + refusal);
    EXPECT_EQ(console.out(), "");
  }
  EXPECT_FALSE(fs::exists(record_path()));
}

// An installed client depends on the folders up to the install root: another user who could write to the
// Versions folder or the root could put another version folder in place. A sticky root is safe (nobody
// can move what is ours in it). An access-control list that gives another user write access shows only as
// group write in the mode. setfacl names a user id that need not exist.
TEST_F(StartedClient, FoldersUpToTheInstallRootAndAccessListsAreChecked) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files away, which needs root";
  // Tries an entry that grants reading only. Status 0 means that both the command and the file
  // system support lists; otherwise the rows that need them are skipped.
  const bool lists = testing::run_process({"setfacl", "-m", "u:4242:r", temp_.path().string()}).status == 0;
  const fs::path root = temp_ / "root";
  const fs::path folder = root / "Versions/version-a";
  const fs::path executable = testing::install_demo_client(folder, "VelkinPlayerBeta");
  struct Case {
    std::string name;
    std::vector<std::string> plant;  // a command
    fs::path refused;                // empty: started
    std::string why;
    bool needs_lists = false;
  };
  const std::vector<Case> cases{
      {"a Versions folder every user can write to", {"chmod", "0777", (root / "Versions").string()}, root / "Versions",
       "every user can write to it"},
      {"an install root of another user", {"chown", "65534", root.string()}, root, "it belongs to another user"},
      {"a sticky shared install root", {"chmod", "01777", root.string()}, {}, ""},
      {"a client another user may write to through its list", {"setfacl", "-m", "u:4242:rwx", executable.string()},
       executable, "its access-control list lets another user write to it", true},
      {"a version folder another user may write to through its list", {"setfacl", "-m", "u:4242:rwx", folder.string()},
       folder, "its access-control list lets another user write to it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_lists && !lists) {
      std::cerr << "no access-control lists here: skipped " << c.name << "\n";
      continue;
    }
    // Undoes the row before on every path a row may touch. The list goes first, because while one
    // exists chmod sets its mask instead of the group's own permission. Where lists are
    // unsupported, setfacl may fail.
    for (const fs::path& path : {root, root / "Versions", folder, executable}) {
      ASSERT_EQ(testing::run_process({"setfacl", "-b", path.string()}).status == 0 || !lists, true);
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
      fs::permissions(path, fs::perms(0755));
    }
    const auto planted = testing::run_process(c.plant);
    // If the command had failed, the folders would still be ordinary and the row would test
    // nothing.
    ASSERT_EQ(planted.status, 0) << planted.err;
    // A record of its own for each case: a client started by the case before may write its record late.
    const fs::path record = temp_ / fmt::format("record-{}", &c - cases.data());
    environment_.set(testing::demo_record_variable, record.string());

    CapturedConsole console;
    start_installed_client(folder, play_link(), Target::Player, console.streams());
    const int status = launch_in_folder(folder, Target::Player, play_link(), console.streams());
    if (c.refused.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(console.err(), "");
      // Both calls above started a client with this same record path; a record from either is
      // enough.
      EXPECT_TRUE(testing::wait_for_demo_record(record).has_value());
    } else {
      const std::string refusal = fmt::format("not using {}: {}\n", c.refused.string(), c.why);
      EXPECT_EQ(status, 1);
      // One refusal from each call, unlike the test above, because the working folder is not the
      // refused folder here.
      EXPECT_EQ(console.err(), refusal + "nothing is installed to start\n" + refusal);
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

// What our own installs produce passes: a umask of 002 with the user's private group (root's here), as
// well as the usual 022.
TEST_F(StartedClient, FoldersOfOurOwnInstallsAreStarted) {
  ASSERT_EQ(::geteuid(), 0u);
  const fs::path folder = temp_ / "Versions/version-a";
  const fs::path executable = testing::install_demo_client(folder, "VelkinPlayerBeta");
  // The same mode is refused when the group is "nogroup"; here the group has no other user, so its
  // write bit gives nobody else access.
  fs::permissions(folder, fs::perms(0775));
  fs::permissions(executable, fs::perms(0775));
  EXPECT_EQ(launch_in_folder(folder, Target::Player, play_link(), console_.streams()), 0);
  EXPECT_EQ(console_.err(), "");
  EXPECT_TRUE(testing::wait_for_demo_record(record_path()).has_value());
}

TEST_F(StartedClient, LaunchInFolderFailures) {
  const fs::path folder = temp_ / "version";
  // A folder bearing the executable's name: something exists at that path, but it must be reported
  // like a missing client.
  fs::create_directories(folder / "VelkinGVXService");
  EXPECT_EQ(launch_in_folder(folder, Target::Server, play_link(), console_.streams()), 1);
  EXPECT_EQ(launch_in_folder(folder, Target::Player, play_link(), console_.streams()), 1);
  EXPECT_EQ(console_.err(), (folder / "VelkinGVXService").string() + " is not there\n" +
                                (folder / "VelkinPlayerBeta").string() + " is not there\n");
  // The "launching" line is not printed when there is no file to start.
  EXPECT_EQ(console_.out(), "");

  testing::write_test_file(folder / "VelkinStudio", "not executable");
  // This time a regular file is found, so the launch gets as far as printing its line and fails
  // only when the system refuses to run it.
  fs::permissions(folder / "VelkinStudio", fs::perms(0644));
  // The fixture's console already holds the two messages above.
  CapturedConsole console;
  EXPECT_EQ(launch_in_folder(folder, Target::Studio, play_link(), console.streams()), 1);
  EXPECT_EQ(console.err(), "could not start: Permission denied (os error 13)\n");
  // The link carries the ticket, so the line printed before the failure must have masked it.
  EXPECT_EQ(console.out().find(ticket), std::string::npos);
  EXPECT_TRUE(console.out().starts_with("\nlaunching ")) << console.out();
}

}  // namespace
}  // namespace velkin
