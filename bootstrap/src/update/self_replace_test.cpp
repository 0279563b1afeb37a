#include "update/self_replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/captured_stream.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::CapturedStream;
using testing::TempFolder;

// A copy of the built program stands for the running executable; the release carries a changed build.
struct Launcher {
  TempFolder temp;
  fs::path executable = temp / "bin/VelkinBootstrapper";
  fs::path version_folder = temp / "Versions/version-2-linux";
  std::string old_contents = read_test_file(VELKIN_BOOTSTRAPPER_PATH);
  std::string new_contents = old_contents + "release build";
  CapturedStream out, err;

  Launcher() {
    testing::write_test_file(executable, old_contents);
    fs::permissions(executable, fs::perms(0755));
    testing::write_test_file(version_folder / "VelkinBootstrapper", new_contents);
    fs::permissions(version_folder / "VelkinBootstrapper", fs::perms(0750));
  }
  void replace() { replace_executable(executable, version_folder, out.get(), err.get()); }
};

TEST(SelfReplace, PutsTheReleaseBuildInPlaceOnce) {
  Launcher launcher;
  testing::write_test_file(launcher.temp / "bin/VelkinBootstrapper.old", "left from an earlier replacement");
  launcher.replace();
  EXPECT_EQ(launcher.out.text(), "the launcher replaced itself with the one from this release\n");
  EXPECT_EQ(launcher.err.text(), "");
  EXPECT_EQ(read_test_file(launcher.executable), launcher.new_contents);
  EXPECT_EQ(fs::status(launcher.executable).permissions(), fs::perms(0750));
  EXPECT_EQ(read_test_file(launcher.temp / "bin/VelkinBootstrapper.old"), launcher.old_contents);
  EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.new"));

  // The next launch finds equal contents and says nothing.
  launcher.replace();
  EXPECT_EQ(launcher.out.text(), "the launcher replaced itself with the one from this release\n");
  EXPECT_EQ(launcher.err.text(), "");
  EXPECT_EQ(read_test_file(launcher.temp / "bin/VelkinBootstrapper.old"), launcher.old_contents);
}

// The contents decide, piece by piece to the last byte, never the size alone.
TEST(SelfReplace, AnyDifferenceInContentsOfTheSameSizeIsReplaced) {
  for (const std::size_t at : {std::size_t{0}, std::size_t{256} * 1024, std::size_t{600'000} - 1}) {
    SCOPED_TRACE(at);
    Launcher launcher;
    launcher.old_contents = std::string(600'000, 'a');
    launcher.new_contents = launcher.old_contents;
    launcher.new_contents[at] = 'b';
    testing::write_test_file(launcher.executable, launcher.old_contents);
    testing::write_test_file(launcher.version_folder / "VelkinBootstrapper", launcher.new_contents);
    launcher.replace();
    EXPECT_EQ(launcher.out.text(), "the launcher replaced itself with the one from this release\n");
    EXPECT_EQ(read_test_file(launcher.executable), launcher.new_contents);
  }
}

TEST(SelfReplace, StopsSilentlyWhenThereIsNothingToReplace) {
  const auto unchanged = [](Launcher& launcher) {
    launcher.replace();
    EXPECT_EQ(launcher.out.text(), "");
    EXPECT_EQ(launcher.err.text(), "");
    EXPECT_EQ(read_test_file(launcher.executable), launcher.old_contents);
    EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.old"));
  };
  {
    SCOPED_TRACE("the release has no bootstrapper");
    Launcher launcher;
    fs::remove(launcher.version_folder / "VelkinBootstrapper");
    unchanged(launcher);
  }
  {
    SCOPED_TRACE("the release's bootstrapper is a folder");
    Launcher launcher;
    fs::remove(launcher.version_folder / "VelkinBootstrapper");
    fs::create_directories(launcher.version_folder / "VelkinBootstrapper/inside");
    unchanged(launcher);
  }
  {
    // Its aside name would be its own: going on would delete the running program's file.
    SCOPED_TRACE("the program itself is named with the extension old");
    Launcher launcher;
    fs::rename(launcher.executable, launcher.temp / "bin/VelkinBootstrapper.old");
    launcher.executable = launcher.temp / "bin/VelkinBootstrapper.old";
    launcher.replace();
    EXPECT_EQ(launcher.out.text(), "");
    EXPECT_EQ(launcher.err.text(), "");
    EXPECT_EQ(read_test_file(launcher.executable), launcher.old_contents);
  }
  {
    SCOPED_TRACE("started from the version folder, through a linked folder");
    Launcher launcher;
    fs::create_directory_symlink(launcher.version_folder, launcher.temp / "linked");
    launcher.executable = launcher.temp / "linked/VelkinBootstrapper";
    launcher.old_contents = launcher.new_contents;
    unchanged(launcher);
    EXPECT_FALSE(fs::exists(launcher.version_folder / "VelkinBootstrapper.old"));
  }
}

TEST(SelfReplace, ExtensionIsReplacedByOld) {
  Launcher launcher;
  fs::rename(launcher.executable, launcher.temp / "bin/launcher.bin");
  launcher.executable = launcher.temp / "bin/launcher.bin";
  launcher.replace();
  EXPECT_EQ(read_test_file(launcher.temp / "bin/launcher.old"), launcher.old_contents);
  EXPECT_EQ(read_test_file(launcher.executable), launcher.new_contents);
}

TEST(SelfReplace, RenameFailureLeavesTheLauncherInPlace) {
  Launcher launcher;
  // Not even root can rename a file over a folder that holds something.
  testing::write_test_file(launcher.temp / "bin/VelkinBootstrapper.old/keep", "keep");
  launcher.replace();
  EXPECT_EQ(launcher.out.text(), "");
  EXPECT_EQ(launcher.err.text(), "could not replace the launcher: Is a directory (os error 21)\n");
  EXPECT_EQ(read_test_file(launcher.executable), launcher.old_contents);
  EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.new"));
}

TEST(SelfReplace, AsideNameIsASecondNameOfTheOldFile) {
  Launcher launcher;
  struct stat before {};
  ASSERT_EQ(::stat(launcher.executable.c_str(), &before), 0);
  launcher.replace();
  struct stat aside {};
  ASSERT_EQ(::stat((launcher.temp / "bin/VelkinBootstrapper.old").c_str(), &aside), 0);
  EXPECT_EQ(aside.st_ino, before.st_ino);
}

// The process is killed while it writes the new file (the size limit's signal left at its default
// action): the desktop entries' path must still name the complete old program, executable.
TEST(SelfReplace, KilledMidwayLeavesTheOldLauncherInPlace) {
  Launcher launcher;
  // A stale file from an earlier cut-off replacement does not get in the way.
  testing::write_test_file(launcher.temp / "bin/VelkinBootstrapper.new", "cut off");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    launcher.replace();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // Compared as a whole: a failure must not print a program's bytes.
  EXPECT_TRUE(read_test_file(launcher.executable) == launcher.old_contents);
  EXPECT_EQ(fs::status(launcher.executable).permissions(), fs::perms(0755));

  // The next launch completes it and clears the leftovers.
  launcher.replace();
  EXPECT_EQ(launcher.out.text(), "the launcher replaced itself with the one from this release\n");
  EXPECT_TRUE(read_test_file(launcher.executable) == launcher.new_contents);
  EXPECT_EQ(fs::status(launcher.executable).permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.new"));
}

TEST(SelfReplace, WriteFailureLeavesTheOldLauncherInPlace) {
  Launcher launcher;
  // A file size limit makes the copy fail part-way, for root too.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  launcher.replace();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(launcher.out.text(), "");
  EXPECT_EQ(launcher.err.text(), "could not replace the launcher: File too large (os error 27)\n");
  EXPECT_EQ(read_test_file(launcher.executable), launcher.old_contents);
  EXPECT_EQ(fs::status(launcher.executable).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.old"));
  EXPECT_FALSE(fs::exists(launcher.temp / "bin/VelkinBootstrapper.new"));
}

}  // namespace
}  // namespace velkin
