/*
 * Checks the choice of the install root in three layers: the candidate list, the rule for usable
 * names, and the walk that takes the first candidate a creator accepts. Environments are plain
 * maps and creators are lambdas, so the order of attempts can be tested without touching the real
 * environment. One test goes through the process environment and real ownership, and the last ones
 * check the prediction that makes no folder.
 */
#include "update/install_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/files.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

// The returned lookup holds its own copy of the map, so it stays valid after the argument is gone.
EnvironmentLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

const FolderCreator create_on_disk = [](const fs::path& folder) { return create_folders(folder).has_value(); };

TEST(InstallRoot, CandidatesInOrder) {
  const auto candidates = install_root_candidates(
      environment_of({{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"SystemDrive", "C:"}, {"HOME", "/home/u"}}));
  EXPECT_EQ(candidates, (std::vector<fs::path>{"/l/Velkin", "/a/Velkin", "C:/Velkin", "/home/u/.velkin", "Velkin"}));

  // Empty LOCALAPPDATA and APPDATA are skipped, an empty SystemDrive and HOME are not.
  EXPECT_EQ(install_root_candidates(environment_of({{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"SystemDrive", ""}, {"HOME", ""}})),
            (std::vector<fs::path>{"/Velkin", ".velkin", "Velkin"}));
  // Values that are not UTF-8 do not count.
  EXPECT_EQ(install_root_candidates(environment_of({{"HOME", "/h\xFF"}})), (std::vector<fs::path>{"Velkin"}));
}

TEST(InstallRoot, UsabilityRule) {
  EXPECT_TRUE(is_usable_install_root("/home/user/.velkin"));
  // 127 is the highest character accepted, so this stands right on the upper bound.
  EXPECT_TRUE(is_usable_install_root("~\x7F"));
  for (const char* bad : {"", "/home/a?b", "/x*", "/x<", "/x>", "/x|", "/tab\there", "/h\xC3\xA9"}) {
    EXPECT_FALSE(is_usable_install_root(bad)) << bad;
  }
  // The limit counts bytes and includes 150 itself.
  EXPECT_TRUE(is_usable_install_root(std::string(150, 'a')));
  EXPECT_FALSE(is_usable_install_root(std::string(151, 'a')));
}

TEST(InstallRoot, HomeAloneGivesDotVelkinAndCreatesIt) {
  testing::TempFolder home;
  const auto root = install_root(environment_of({{"HOME", home.path().string()}}), create_on_disk);
  EXPECT_EQ(root, home.path() / ".velkin");
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(InstallRoot, EmptyLocalAppDataFallsToAppData) {
  testing::TempFolder appdata;
  const auto root = install_root(
      environment_of({{"LOCALAPPDATA", ""}, {"APPDATA", appdata.path().string()}, {"HOME", "/nonexistent"}}), create_on_disk);
  EXPECT_EQ(root, appdata.path() / "Velkin");
}

TEST(InstallRoot, UnusableOrUncreatableCandidatesAreSkipped) {
  std::vector<fs::path> attempted;
  // Logs each attempt and refuses "/Velkin" alone, so the walk has to go past a candidate that is
  // usable but cannot be made.
  const FolderCreator record_and_fail_root = [&](const fs::path& folder) {
    attempted.push_back(folder);
    return folder != "/Velkin";
  };
  const auto root = install_root(environment_of({{"SystemDrive", ""}, {"HOME", "/home/a?b"}}), record_and_fail_root);
  EXPECT_EQ(root, "Velkin");
  // The HOME candidate holds a "?" and is never attempted.
  EXPECT_EQ(attempted, (std::vector<fs::path>{"/Velkin", "Velkin"}));

  // The home is 151 bytes long before "/.velkin" is added, so its candidate breaks the length rule
  // and the relative fallback is left.
  const auto long_home = install_root(environment_of({{"HOME", "/" + std::string(150, 'h')}}), record_and_fail_root);
  EXPECT_EQ(long_home, "Velkin");
}

// The process's own choice: a candidate that exists but another user controls (the relative fallback in a
// shared working folder, say) is passed over like one that cannot be made.
TEST(InstallRoot, CandidatesThatAnotherUserControlsAreNotUsed) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives a folder away, which needs root";
  testing::TempFolder temp;
  testing::ScopedEnvironment environment;
  // Cleared first, so that no variable of the machine running the test adds a candidate of its
  // own.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "SystemDrive", "HOME"}) environment.set(name, std::nullopt);
  environment.set("LOCALAPPDATA", (temp / "theirs").string());
  environment.set("APPDATA", (temp / "shared").string());
  environment.set("HOME", (temp / "home").string());
  fs::create_directories(temp / "theirs/Velkin");
  // The first candidate belongs to another user, and the second, below, is writable by everyone.
  // Both exist, so creating them succeeds and the safety check alone makes the choice move on to
  // HOME.
  ASSERT_EQ(::chown((temp / "theirs/Velkin").c_str(), 65534, 65534), 0);
  fs::create_directories(temp / "shared/Velkin");
  fs::permissions(temp / "shared/Velkin", fs::perms(0777));
  EXPECT_EQ(install_root(), temp / "home/.velkin");
  EXPECT_TRUE(fs::is_directory(temp / "home/.velkin"));
}

TEST(InstallRoot, NothingCreatableReturnsTheFirstCandidate) {
  const FolderCreator never = [](const fs::path&) { return false; };
  // Without variables the relative fallback is the sole candidate, and so also the first.
  EXPECT_EQ(install_root(environment_of({}), never), "Velkin");
  EXPECT_EQ(install_root(environment_of({{"APPDATA", "/a"}}), never), "/a/Velkin");
}

TEST(InstallRoot, CouldCreateFolderTellsWithoutMakingAnything) {
  testing::TempFolder temp;
  testing::write_test_file(temp / "file", "x");
  fs::create_directories(temp / "folder");
  fs::create_directory_symlink(temp / "folder", temp / "folder-link");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  struct Case {
    fs::path folder;
    bool expected;
  };
  // The nearest existing part decides. For "missing/and/deeper" that is the temporary folder, for
  // "folder-link/missing" the link, which is followed to a folder. For "dangling/below" it is the
  // dangling link, which is present but leads to no folder.
  const Case cases[] = {
      {temp / "folder", true},
      {temp / "folder-link", true},
      {temp / "missing/and/deeper", true},
      {temp / "folder-link/missing", true},
      {temp / "file", false},
      {temp / "file/below", false},
      {temp / "dangling", false},
      {temp / "dangling/below", false},
  };
  for (const auto& c : cases) EXPECT_EQ(could_create_folder(c.folder), c.expected) << c.folder;
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

// Finding the launches' root for removal: a root that is not there yet still stands first, so a later
// candidate that happens to exist is never taken for it.
TEST(InstallRoot, FoundWithoutCreatingTheLaunchesChoiceStandsEvenWhenMissing) {
  testing::TempFolder temp;
  fs::create_directories(temp / "home");
  testing::write_test_file(temp / "file", "x");
  // The prediction is passed in the creator's place, so this walks the candidates as
  // install_root_without_creating does, less its safety check.
  EXPECT_EQ(install_root(environment_of({{"HOME", (temp / "home").string()}}), could_create_folder),
            temp / "home/.velkin");
  EXPECT_FALSE(fs::exists(temp / "home/.velkin"));
  // Nothing can be made below a plain file, so the relative fallback is next. It is accepted when
  // the working folder can be written to.
  EXPECT_EQ(install_root(environment_of({{"HOME", (temp / "file").string()}}), could_create_folder), "Velkin");
}

}  // namespace
}  // namespace velkin
