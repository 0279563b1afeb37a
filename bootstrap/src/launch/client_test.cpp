#include "launch/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/captured_stream.hpp"
#include "support/demo_client.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view ticket = "TICKET-secret-7f3a";
constexpr std::string_view studio_code = "STUDIO-secret-91c2";

// Console output captured in memory.
class CapturedConsole {
 public:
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
  explicit ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentFolder() { fs::current_path(previous_); }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  fs::path previous_;
};

// The content a client folder must hold for a client beside the bootstrapper to count.
void fill_client_content(const fs::path& folder) {
  for (const char* name : {"fonts", "scripts", "sky", "textures", "animations"}) {
    testing::write_test_file(folder / "content" / name / "item", "x");
  }
  for (const char* face : {"rt", "lf", "up", "dn", "bk", "ft"}) {
    testing::write_test_file(folder / "platformcontent/pc/textures/sky" / (std::string("sky512_") + face + ".tex"), "t");
  }
}

// Sets the modification time of the entry itself (a symbolic link is not followed).
void set_time(const fs::path& entry, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

// A complete version folder below root/Versions, modified at `seconds`.
fs::path add_version(const fs::path& root, const std::string& name, std::time_t seconds) {
  const fs::path folder = root / "Versions" / name;
  testing::write_test_file(folder / "manifest.txt", "v");
  set_time(folder, seconds);
  return folder;
}

LaunchLink play_link() {
  return {"play",
          {{"launchmode", "play"}, {"gameinfo", std::string(ticket)}, {"placelauncherurl", "https://velkin.games/join"},
           {"userid", "5"}, {"placeid", "7"}}};
}

TEST(ClientArguments, FollowTheTable) {
  struct Case {
    std::string name;
    LaunchLink link;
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
  for (const auto& c : cases) EXPECT_EQ(client_arguments(c.link), c.expected) << c.name;
}

TEST(ClientArguments, MaskedLineHidesTheSecretsOnly) {
  const Strings arguments{"--app", "--studioAuthCode", std::string(studio_code), "--authenticationTicket",
                          std::string(ticket), "--userId", "5"};
  EXPECT_EQ(masked_command_line(arguments),
            "--app --studioAuthCode ******** --authenticationTicket ******** --userId 5");
  // A secret that looks like an option is still hidden.
  EXPECT_EQ(masked_command_line(Strings{"--app", "--authenticationTicket", "--studioAuthCode", "--placeId", "7"}),
            "--app --authenticationTicket ******** ******** 7");
}

TEST(NewestVersionFolder, PicksTheLatestCompleteFolder) {
  testing::TempFolder root;
  EXPECT_EQ(newest_version_folder(root.path()), std::nullopt);

  add_version(root.path(), "version-a", 1000);
  add_version(root.path(), "version-b", 2000);
  EXPECT_EQ(newest_version_folder(root.path()), "version-b");

  // Newer entries that never qualify.
  fs::create_directories(root / "Versions/version-c");
  set_time(root / "Versions/version-c", 3000);
  for (const std::string& name : Strings{".hidden", "with space", "caf\u00e9", "bad\xff", std::string(65, 'x')}) {
    add_version(root.path(), name, 4000);
  }
  fs::create_directories(root / "Versions/manifest-folder/manifest.txt");
  set_time(root / "Versions/manifest-folder", 5000);
  testing::write_test_file(root / "Versions/plain-file", "");
  set_time(root / "Versions/plain-file", 6000);
  EXPECT_EQ(newest_version_folder(root.path()), "version-b");

  // The longest name allowed, with every kind of character allowed.
  const std::string longest = "Az09-._" + std::string(57, 'v');
  add_version(root.path(), longest, 7000);
  EXPECT_EQ(newest_version_folder(root.path()), longest);
}

TEST(NewestVersionFolder, LinksAreRankedByTheirOwnTime) {
  testing::TempFolder root;
  const fs::path target = add_version(root.path(), "version-a", 5000);
  fs::create_directory_symlink(target, root / "Versions/version-link");
  set_time(root / "Versions/version-link", 1000);
  EXPECT_EQ(newest_version_folder(root.path()), "version-a");
  set_time(root / "Versions/version-link", 9000);
  EXPECT_EQ(newest_version_folder(root.path()), "version-link");
  // manifest.txt itself may be a link.
  add_version(root.path(), "version-b", 10000);
  fs::remove(root / "Versions/version-b/manifest.txt");
  fs::create_symlink(target / "manifest.txt", root / "Versions/version-b/manifest.txt");
  EXPECT_EQ(newest_version_folder(root.path()), "version-b");
}

TEST(NewestVersionFolder, EqualTimesKeepTheFirstListed) {
  testing::TempFolder root;
  for (const std::string name : {"version-a", "version-b", "version-c"}) add_version(root.path(), name, 1000);
  const std::string first = fs::directory_iterator(root / "Versions")->path().filename().string();
  EXPECT_EQ(newest_version_folder(root.path()), first);
}

class StartedClient : public ::testing::Test {
 protected:
  void SetUp() override { environment_.set(testing::demo_record_variable, record_path().string()); }
  fs::path record_path() const { return temp_ / "record"; }

  testing::TempFolder temp_;
  testing::ScopedEnvironment environment_;
  CapturedConsole console_;
};

TEST_F(StartedClient, InstalledClientStartsFromTheNewestVersion) {
  const fs::path root = temp_ / "root";
  const fs::path older = add_version(root, "version-a", 1000);
  const fs::path newest = add_version(root, "version-b", 2000);
  testing::install_demo_client(older, "VelkinPlayerBeta");
  testing::install_demo_client(newest, "VelkinPlayerBeta");
  set_time(older, 1000);
  set_time(newest, 2000);

  start_installed_client(root, play_link(), Target::Player, console_.streams());

  EXPECT_EQ(console_.out(), "started\n");
  EXPECT_EQ(console_.err(), "");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(newest).string());
  EXPECT_EQ(record->arguments, client_arguments(play_link()));
  EXPECT_EQ(record->arguments[2], ticket);
}

TEST_F(StartedClient, NewestVersionWithoutTheClientFallsBackToTheOneBeside) {
  const fs::path root = temp_ / "root";
  const fs::path older = add_version(root, "version-a", 1000);
  testing::install_demo_client(older, "VelkinStudio");
  set_time(older, 1000);
  add_version(root, "version-b", 2000);

  // Nothing beside us either (our folder and an empty working folder): version-a is not tried.
  fs::create_directory(temp_ / "empty");
  {
    ScopedCurrentFolder current(temp_ / "empty");
    start_installed_client(root, play_link(), Target::Studio, console_.streams());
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
    EXPECT_EQ(client_beside_bootstrapper(Target::Studio), fs::current_path() / "VelkinStudio");
    EXPECT_EQ(client_beside_bootstrapper(Target::Player), std::nullopt);
    start_installed_client(root, play_link(), Target::Studio, console_.streams());
  }
  EXPECT_EQ(console_.out(), "started\n");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(beside).string());
}

TEST_F(StartedClient, InstalledClientThatCannotStartIsReported) {
  const fs::path root = temp_ / "root";
  const fs::path version = add_version(root, "version-a", 1000);
  testing::write_test_file(version / "VelkinGVXService", "not executable");
  fs::permissions(version / "VelkinGVXService", fs::perms(0644));
  start_installed_client(root, play_link(), Target::Server, console_.streams());
  EXPECT_EQ(console_.err(), "could not start: Permission denied (os error 13)\n");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(StartedClient, NothingInstalled) {
  fs::create_directory(temp_ / "empty");
  ScopedCurrentFolder current(temp_ / "empty");
  start_installed_client(temp_ / "no-root", play_link(), Target::Player, console_.streams());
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

  EXPECT_EQ(console_.out(), "\nlaunching " + executable.string() +
                                " --app --studioAuthCode ******** --authenticationTicket ******** --placeId 7\nstarted\n");
  EXPECT_EQ(console_.err(), "");
  const auto record = testing::wait_for_demo_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(folder).string());
  EXPECT_EQ(record->arguments, (Strings{"--app", "--studioAuthCode", std::string(studio_code),
                                        "--authenticationTicket", std::string(ticket), "--placeId", "7"}));
}

TEST_F(StartedClient, LaunchInFolderFailures) {
  const fs::path folder = temp_ / "version";
  fs::create_directories(folder / "VelkinGVXService");
  EXPECT_EQ(launch_in_folder(folder, Target::Server, play_link(), console_.streams()), 1);
  EXPECT_EQ(launch_in_folder(folder, Target::Player, play_link(), console_.streams()), 1);
  EXPECT_EQ(console_.err(), (folder / "VelkinGVXService").string() + " is not there\n" +
                                (folder / "VelkinPlayerBeta").string() + " is not there\n");
  EXPECT_EQ(console_.out(), "");

  testing::write_test_file(folder / "VelkinStudio", "not executable");
  fs::permissions(folder / "VelkinStudio", fs::perms(0644));
  CapturedConsole console;
  EXPECT_EQ(launch_in_folder(folder, Target::Studio, play_link(), console.streams()), 1);
  EXPECT_EQ(console.err(), "could not start: Permission denied (os error 13)\n");
  EXPECT_EQ(console.out().find(ticket), std::string::npos);
  EXPECT_TRUE(console.out().starts_with("\nlaunching ")) << console.out();
}

}  // namespace
}  // namespace velkin
