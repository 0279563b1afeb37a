/*
 * Starts real programs, detached and awaited, and judges them by what the child itself wrote down:
 * the demo client's record or a report from a shell script. A detached start returns while its
 * child may still be running, so those tests wait for a file to appear, whereas run_and_wait has
 * already seen its child exit and the report can be read at once. Signal actions, standard output
 * and the current folder belong to the whole process, so the tests put them back before asserting
 * the outcome of the start.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/demo_client.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// True when this process has no child at all, finished or running: a detached start leaves none.
bool has_no_children() {
  // waitpid tells three cases apart: a running child gives 0, a finished one gives its pid (and is
  // reaped by the asking), and having none gives -1 with ECHILD.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Waits for a file that a child renames into place once it is complete.
std::string wait_for_file(const fs::path& path) {
  // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  while (!fs::exists(path, error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return testing::read_test_file(path);
}

// Takes the arguments as a vector so that the tests can pass braced lists; the vector lives until
// the call returns, which covers the span made from it.
std::expected<void, std::error_code> start(const fs::path& executable, std::vector<std::string> arguments,
                                           const fs::path& folder = {}) {
  return start_detached(executable, arguments, folder);
}

TEST(StartDetached, PassesArgumentsExactlyInTheWorkingFolder) {
  testing::TempFolder temp;
  const auto client = testing::install_demo_client(temp / "bin", "VelkinPlayerBeta");
  const auto folder = temp / "work folder";
  fs::create_directory(folder);
  testing::ScopedEnvironment environment;
  environment.set(testing::demo_record_variable, (temp / "record").string());

  // A shell in between would drop the empty text, split at the spaces and interpret the quotes,
  // $HOME and `id`. Equality with the record shows that they travel as plain argv entries.
  const std::vector<std::string> arguments{"plain", "", "two words", "\"q\" 'q' $HOME `id` \\ * ;|&",
                                           "--app", "line\nbreak", "\u00e9\u4e2d"};
  ASSERT_TRUE(start(client, arguments, folder).has_value());
  EXPECT_TRUE(has_no_children());

  const auto record = testing::wait_for_demo_record(temp / "record");
  ASSERT_TRUE(record.has_value());
  // Compared in canonical form because the temporary folder may itself lie behind a symbolic link.
  EXPECT_EQ(record->working_folder, fs::canonical(folder).string());
  EXPECT_EQ(record->arguments, arguments);
}

TEST(StartDetached, ChildIsIndependentAndInheritsEnvironmentStreamsAndSignals) {
  testing::TempFolder temp;
  testing::ScopedEnvironment environment;
  environment.set("VELKIN_PROBE", "probe value");
  // We ignore SIGPIPE ourselves; the child must get the default action back.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  // Our standard output goes to a file for the moment, so that the child's lines can be read back.
  std::fflush(stdout);
  const int saved_out = ::dup(1);
  const auto captured = temp / "stdout";
  {
    std::FILE* file = std::fopen(captured.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), 1);
    // Closes the stream's own descriptor; the duplicate at 1 keeps the file open for the child to
    // inherit.
    std::fclose(file);
  }
  // The sleep keeps the shell alive past the check for children below. The echo runs before the
  // report is written, so once the report exists the captured output is complete too. After the
  // script text, "sh" becomes $0 and the report path $1.
  const std::string script =
      "sleep 0.3; echo \"out $VELKIN_PROBE\"; "
      "{ printf '%s\\n' \"$VELKIN_PROBE\"; grep '^SigIgn:' /proc/$$/status; } > \"$1.part\" && mv \"$1.part\" \"$1\"";
  const auto started = start("/bin/sh", {"-c", script, "sh", (temp / "report").string()});
  ::dup2(saved_out, 1);
  ::close(saved_out);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  // The shell is still sleeping, yet it is not our child: nothing to wait for, no zombie later.
  EXPECT_TRUE(has_no_children());
  const std::string report = wait_for_file(temp / "report");
  EXPECT_EQ(testing::read_test_file(captured), "out probe value\n");
  ASSERT_TRUE(report.starts_with("probe value\nSigIgn:")) << report;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1: SIGPIPE is 13 on Linux, so an
  // inherited ignore would show as 0x1000.
  const unsigned long ignored = std::stoul(report.substr(report.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << report;
}

TEST(StartDetached, RelativeExecutableIsFoundFromOurFolderNotTheChildsFolder) {
  testing::TempFolder temp;
  testing::install_demo_client(temp / "Velkin/Versions/v1", "VelkinPlayerBeta");
  testing::ScopedEnvironment environment;
  environment.set(testing::demo_record_variable, (temp / "record").string());
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  // Resolved from the child's working folder, the same path would mean
  // Velkin/Versions/v1/Velkin/Versions/v1/VelkinPlayerBeta, which does not exist.
  const auto started = start("Velkin/Versions/v1/VelkinPlayerBeta", {"--app"}, "Velkin/Versions/v1");
  fs::current_path(previous);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto record = testing::wait_for_demo_record(temp / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->working_folder, fs::canonical(temp / "Velkin/Versions/v1").string());
  EXPECT_EQ(record->arguments, std::vector<std::string>{"--app"});
}

// A program is checked as an open file and started from that file: whatever its path names by the time
// of the start, the file that was opened (and checked) is the one that runs.
TEST(StartDetached, AnOpenExecutableRunsWhatWasOpened) {
  testing::TempFolder temp;
  const auto client = testing::install_demo_client(temp / "bin", "VelkinPlayerBeta");
  testing::ScopedEnvironment environment;
  environment.set(testing::demo_record_variable, (temp / "record").string());
  const UniqueFd opened(::open(client.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened);
  testing::write_test_file(temp / "impostor", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(temp / "impostor", fs::perms(0755));
  // The rename changes which file the path names; the descriptor still refers to the one opened
  // before.
  fs::rename(temp / "impostor", client);

  ASSERT_TRUE(start_detached(opened.get(), client, std::vector<std::string>{"--app", "x"}, temp.path()).has_value());
  EXPECT_TRUE(has_no_children());
  const auto record = testing::wait_for_demo_record(temp / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--app", "x"}));
  EXPECT_EQ(record->working_folder, fs::canonical(temp.path()).string());
  // Had the path been run, the impostor's $0 would be the client's path and it would have made
  // this file.
  EXPECT_FALSE(fs::exists(client.string() + ".ran"));

  // A script runs through its interpreter, which reads it through the descriptor.
  const auto script = temp / "script";
  const std::string script_record = (temp / "script-record").string();
  // Started through a descriptor, the script gets a /dev/fd name as $0, so the path of its output
  // is written into its text.
  testing::write_test_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + script_record + ".part' && mv '" +
                                       script_record + ".part' '" + script_record + "'\n");
  fs::permissions(script, fs::perms(0755));
  // Close-on-exec makes the first execveat fail with ENOENT for a script; the child then clears
  // the flag on its own copy and tries again.
  const UniqueFd opened_script(::open(script.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(start_detached(opened_script.get(), script, std::vector<std::string>{"a b", "c"}).has_value());
  EXPECT_EQ(wait_for_file(temp / "script-record"), "a b\nc\n");

  // The system's errors, as for a path.
  testing::write_test_file(temp / "plain", "not a program");
  const UniqueFd plain(::open((temp / "plain").c_str(), O_PATH | O_CLOEXEC));
  // Without an execute bit the system refuses the file before looking at its format, hence EACCES
  // and not ENOEXEC.
  const auto refused = start_detached(plain.get(), temp / "plain", std::vector<std::string>{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value(), EACCES);
  EXPECT_TRUE(has_no_children());
}

TEST(StartDetached, FailuresAreTheSystemsErrors) {
  testing::TempFolder temp;
  const auto client = testing::install_demo_client(temp.path(), "client");
  // A valid script, so that the missing execute bit is the one thing wrong with it.
  testing::write_test_file(temp / "plain", "#!/bin/sh\nexit 0\n");
  fs::permissions(temp / "plain", fs::perms(0644));
  testing::write_test_file(temp / "garbage", "\x7f" "not a program");
  fs::permissions(temp / "garbage", fs::perms(0755));
  testing::write_test_file(temp / "file", "");

  struct Case {
    std::string name;
    fs::path executable;
    fs::path folder;
    std::vector<std::string> arguments;
    int error;
  };
  // In the working-folder cases the program itself is fine, so the error comes from chdir in the
  // child. The NUL case states the length 3 because a plain literal would end at the NUL; it fails
  // before any fork.
  const std::vector<Case> cases{
      {"missing file", temp / "missing", {}, {}, ENOENT},
      {"no execute permission", temp / "plain", {}, {}, EACCES},
      {"a folder", temp.path(), {}, {}, EACCES},
      {"not an executable format", temp / "garbage", {}, {}, ENOEXEC},
      {"missing working folder", client, temp / "missing", {}, ENOENT},
      {"working folder is a file", client, temp / "file", {}, ENOTDIR},
      // The system cannot pass an argument with a NUL byte whole; it must not arrive cut short.
      {"argument holding a NUL byte", client, {}, {std::string("a\0b", 3)}, EINVAL},
  };
  for (const auto& c : cases) {
    const auto started = start(c.executable, c.arguments, c.folder);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().value(), c.error) << c.name << ": " << started.error().message();
    // The intermediate child has to be reaped when the start fails as well.
    EXPECT_TRUE(has_no_children()) << c.name;
  }
}

TEST(RunAndWait, ReturnsTheExitStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int status;
  };
  // The argument after the script text becomes $0, so in the third case $0 is "a b", $1 is empty
  // and $2 is a literal $x. SIGKILL is 9, which gives 137. The last program holds a slash and is
  // therefore used as given, without a PATH search.
  const std::vector<Case> cases{
      {"true", {}, 0},
      {"sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "test \"$0\" = 'a b' && test \"$1\" = '' && test \"$2\" = '$x'", "a b", "", "$x"}, 0},
      {"sh", {"-c", "kill -KILL $$"}, 128 + SIGKILL},
      {"/bin/sh", {"-c", "exit 4"}, 4},
  };
  for (const auto& c : cases) {
    const auto status = run_and_wait(c.program, c.arguments);
    ASSERT_TRUE(status.has_value()) << c.program << " " << status.error().message();
    EXPECT_EQ(*status, c.status) << c.program << " " << ::testing::PrintToString(c.arguments);
  }
  EXPECT_TRUE(has_no_children());
}

TEST(RunAndWait, MissingProgramIsAnError) {
  testing::TempFolder temp;
  testing::ScopedEnvironment environment;
  environment.set("PATH", temp.path().string());
  // A folder normally has execute permission, so access with X_OK accepts it; the directory test
  // in find_in_path turns it down, and the search ends with ENOENT.
  fs::create_directory(temp / "velkin-folder-not-program");
  for (const std::string program : {"velkin-no-such-program", "velkin-folder-not-program"}) {
    const auto status = run_and_wait(program, {});
    ASSERT_FALSE(status.has_value()) << program;
    EXPECT_EQ(status.error().value(), ENOENT) << program;
  }
}

TEST(RunAndWait, ChildGetsTheDefaultSigpipeAction) {
  testing::TempFolder temp;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // $$ stays the shell's pid although grep runs as its child, so the mask read is the shell's own.
  // The report path arrives as $0.
  const std::vector<std::string> arguments{"-c", "grep '^SigIgn:' /proc/$$/status > \"$0\"", (temp / "report").string()};
  const auto status = run_and_wait("sh", arguments);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(status.has_value());
  const std::string report = testing::read_test_file(temp / "report");
  ASSERT_TRUE(report.starts_with("SigIgn:")) << report;
  // "SigIgn:" is 7 characters long, and stoul skips the white space after it.
  EXPECT_EQ(std::stoul(report.substr(7), nullptr, 16) & (1ul << (SIGPIPE - 1)), 0u) << report;
}

}  // namespace
}  // namespace velkin
