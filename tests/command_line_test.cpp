// The program's terminal modes and start-up, run as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::bootstrapper_path;
using testing::run_process;

// Compared with standard output as a whole, so a change to the program's help text has to be made
// here too, down to the final newline.
constexpr std::string_view usage =
    "VelkinBootstrapper [--target player|studio|gvx] [--base URL] [--console] [link]\n"
    "VelkinBootstrapper --pack [--linux] [--version V] [--binaries DIR] [--assets DIR] [--into DIR]\n"
    "VelkinBootstrapper --verify [--into DIR]\n"
    "VelkinBootstrapper --repair [--target player|studio|gvx] [--base URL]\n"
    "VelkinBootstrapper --uninstall\n";

// When both options are given, the one that comes first decides: --help before --where prints the
// usage text, the reverse order prints the install root. By the end of the second run that folder
// must also exist.
TEST(CommandLine, HelpAndWhere) {
  testing::TempFolder home;
  const testing::ProcessOptions in_home{.environment = {{"HOME", home.path().string()},
                                                         {"LOCALAPPDATA", std::nullopt},
                                                         {"APPDATA", std::nullopt},
                                                         {"SystemDrive", std::nullopt}}};
  const auto help = run_process({bootstrapper_path().string(), "--console", "--help", "--where"}, in_home);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");

  const auto where = run_process({bootstrapper_path().string(), "--where", "--help"}, in_home);
  EXPECT_EQ(where.status, 0);
  EXPECT_EQ(where.out, (home.path() / ".velkin").string() + "\n");
  EXPECT_TRUE(fs::is_directory(home.path() / ".velkin"));
}

TEST(CommandLine, ArgumentsThatAreNotUtf8AreRefusedWithoutShowingThem) {
  // The byte 0xFF occurs nowhere in valid UTF-8. Arguments are counted after the program's name,
  // so --console is 1 and the link is 2. Comparing the whole error text also proves that no part
  // of the link is echoed.
  const auto result = run_process({bootstrapper_path().string(), "--console", "velkin-player:gameinfo:SECRET\xFF"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "argument 2 is not valid UTF-8\n");
  EXPECT_EQ(result.out, "");
}

// A closed or full standard output loses the lines, not the program.
TEST(CommandLine, UnwritableOutputDoesNotEndTheProgram) {
  // The first case closes standard output, the second makes writes to it fail for lack of space,
  // and the third closes standard error as well.
  for (const char* redirect : {">&-", ">/dev/full", "2>&- >&-"}) {
    // The shell takes the argument after the script as $0, so the program's path needs no
    // escaping. With exec the program replaces the shell, and the status checked is its own.
    const auto result = run_process({"sh", "-c", std::string("exec \"$0\" --help ") + redirect, bootstrapper_path().string()});
    EXPECT_EQ(result.status, 0) << redirect << ": " << result.err;
  }
}

// Without HOME the install root is "Velkin" in the working folder. One there that another user made (a
// shared working folder) is never used: not for installing, the log, or the handler the entries name, and
// an uninstall does not empty it.
TEST(CommandLine, AnInstallRootThatAnotherUserControlsIsNotUsed) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives a folder away, which needs root";
  testing::TempFolder folder;
  testing::write_test_file(folder / "Velkin/theirs.txt", "theirs");
  // Only the folder changes owner; the file inside, written just before, stays with root. The
  // refusal therefore has to come from the owner of the folder itself.
  ASSERT_EQ(::chown((folder / "Velkin").c_str(), 65534, 65534), 0);
  testing::ProcessOptions options{.environment = {{"HOME", std::nullopt},
                                                  {"LOCALAPPDATA", std::nullopt},
                                                  {"APPDATA", std::nullopt},
                                                  {"SystemDrive", std::nullopt}}};
  options.working_folder = folder.path();
  // The first run would install and the second would delete, so both directions are covered. For
  // the install, the expected error is the ownership text and not a failed connection, so the
  // refusal has to come before a download can fail.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--console", "--base", "http://127.0.0.1:9"}, std::vector<std::string>{"--uninstall"}}) {
    std::vector<std::string> argv{bootstrapper_path().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = run_process(argv, options);
    EXPECT_EQ(result.status, 1) << arguments.front();
    EXPECT_EQ(result.err, "not using Velkin: it belongs to another user\n");
    EXPECT_EQ(result.out, "");
  }
  // A count of one shows that neither run left a log or part of an installation beside the
  // existing file; the next check shows that the file kept its contents.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "Velkin"), fs::directory_iterator()), 1);
  EXPECT_EQ(testing::read_test_file(folder / "Velkin/theirs.txt"), "theirs");
}

TEST(CommandLine, StartUpRemovesTheAsideFileButNeverItself) {
  testing::TempFolder folder;
  const fs::path program = folder / "VelkinBootstrapper";
  // The test works on a copy because the aside file is looked for beside the running program, and
  // because the program is renamed further down.
  fs::copy_file(bootstrapper_path(), program);
  testing::write_test_file(folder / "VelkinBootstrapper.old", "left by a replacement");
  // Even a run that only prints the help does the clean-up.
  EXPECT_EQ(run_process({program.string(), "--help"}).status, 0);
  EXPECT_FALSE(fs::exists(folder / "VelkinBootstrapper.old"));

  // A program that itself bears the aside name keeps its file.
  fs::rename(program, folder / "VelkinBootstrapper.old");
  EXPECT_EQ(run_process({(folder / "VelkinBootstrapper.old").string(), "--help"}).status, 0);
  EXPECT_TRUE(fs::exists(folder / "VelkinBootstrapper.old"));
}

}  // namespace
}  // namespace velkin
