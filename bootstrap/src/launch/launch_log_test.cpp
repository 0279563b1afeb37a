#include "launch/launch_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-17 04:05:06 UTC
const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1797480306));

// A clock that moves on by 1.5 s at every reading after the first.
SteadyClock stepping_clock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto first = std::make_shared<bool>(true);
  return [now, first] {
    if (!*first) *now += 1500ms;
    *first = false;
    return *now;
  };
}

TEST(LaunchLog, NamesSortInLaunchOrder) {
  EXPECT_EQ(log_file_name(started, 4321), "launch-20261217-040506-4321.log");
  EXPECT_LT(log_file_name(started, 99999), log_file_name(started + 1s, 1));
}

TEST(LaunchLog, LinesFromEachSourceAreStampedAndRedrawsBecomeLines) {
  const testing::TempFolder folder;
  auto log = LaunchLog::open(folder / "logs", started, 7, stepping_clock());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), folder / "logs/launch-20261217-040506-7.log");
  log->write("Installing Velkin ...\n\r  [#...]  4%", LaunchLog::Source::Output);
  // An error while the bar is open comes out whole; the bar's line ends with its next redraw.
  log->write("  retrying http://x/a.zip\n", LaunchLog::Source::Errors);
  log->write("\r  [####] 100%Configuring", LaunchLog::Source::Output);
  log->write(" Velkin...\n\nlaunching\n", LaunchLog::Source::Output);
  log->write("no newline yet", LaunchLog::Source::LogOnly);
  log->flush();
  EXPECT_EQ(testing::read_test_file(log->path()),
            "[   1.500] launch of process 7 began 2026-12-17 04:05:06 UTC\n"
            "[   3.000] Installing Velkin ...\n"
            "[   4.500]   retrying http://x/a.zip\n"
            "[   6.000]   [#...]  4%\n"
            "[   7.500]   [####] 100%Configuring Velkin...\n"
            "[   9.000] launching\n"
            "[  10.500] no newline yet\n");
}

// A source whose copy is off leaves nothing behind, not even a piece of a line; the others go on, and
// so does the source once its copy is on again. The last line gives the status.
TEST(LaunchLog, AConsoleCopyThatIsOffLeavesItsSourceOutUntilItIsOnAgain) {
  const testing::TempFolder folder;
  auto log = LaunchLog::open(folder / "logs", started, 7, stepping_clock());
  ASSERT_TRUE(log);
  log->copy_console(LaunchLog::Source::Output, false);
  log->write("Installing Velkin ...\n\r  [#...]  4%", LaunchLog::Source::Output);
  log->write("  retrying http://x/a.zip\n", LaunchLog::Source::Errors);
  log->write("Installing Velkin ...\n", LaunchLog::Source::LogOnly);
  log->copy_console(LaunchLog::Source::Output, true);
  log->write("launching\n", LaunchLog::Source::Output);
  log->end(0);
  EXPECT_EQ(testing::read_test_file(log->path()),
            "[   1.500] launch of process 7 began 2026-12-17 04:05:06 UTC\n"
            "[   3.000]   retrying http://x/a.zip\n"
            "[   4.500] Installing Velkin ...\n"
            "[   6.000] launching\n"
            "[   9.000] launch ended with status 0 after 7.500 s\n");
}

TEST(LaunchLog, AFileStopsAtItsLimitWithANotice) {
  const testing::TempFolder folder;
  auto log = LaunchLog::open(folder / "logs", started, 7, stepping_clock());
  ASSERT_TRUE(log);
  const std::string line(1000, 'x');
  for (int i = 0; i < 400; ++i) log->write(line + "\n");
  const std::string text = testing::read_test_file(log->path());
  EXPECT_LE(text.size(), max_log_bytes);
  EXPECT_GT(text.size(), max_log_bytes - 1100);
  EXPECT_TRUE(text.ends_with("x\nlog cut off at 262144 bytes\n"));
}

TEST(LaunchLog, OnlyTheNewestLogsAreKeptAndOtherFilesAreLeftAlone) {
  const testing::TempFolder folder;
  const fs::path logs = folder / "logs";
  for (int i = 0; i < 12; ++i) testing::write_test_file(logs / log_file_name(started - std::chrono::hours(i + 1), 1), "");
  testing::write_test_file(logs / "notes.txt", "mine");
  auto log = LaunchLog::open(logs, started, 2);
  ASSERT_TRUE(log);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), kept_logs + 1);
  EXPECT_EQ(names.front(), log_file_name(started - 9h, 1)) << "the oldest three went";
  EXPECT_EQ(names[kept_logs - 1], log->path().filename());
  EXPECT_EQ(names.back(), "notes.txt");
}

// The log's name is predictable (second and process), and the logs folder lies in the install root: links
// planted there must never lead the log, or the rotation's deletions, to other files.
TEST(LaunchLog, LinksInTheLogsFolderOrInItsPlaceAreNeverFollowed) {
  const testing::TempFolder folder;
  const fs::path logs = folder / "root/logs";
  const fs::path elsewhere = folder / "elsewhere";
  // Someone's logs that rotation must not touch, and a file that a log must not overwrite.
  for (int i = 0; i < 12; ++i) {
    testing::write_test_file(elsewhere / log_file_name(started - std::chrono::hours(i + 1), 1), "theirs");
  }
  testing::write_test_file(folder / "victim", "precious");

  fs::create_directories(folder / "root");
  fs::create_directory_symlink(elsewhere, logs);
  auto first = LaunchLog::open(logs, started, 7);
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::is_symlink(logs)) << "the link is replaced by a folder of our own";
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 12);

  // A link under the next log's name, and links among the old logs.
  fs::create_symlink(folder / "victim", logs / log_file_name(started, 8));
  for (int i = 0; i < 12; ++i) {
    fs::create_symlink(elsewhere / log_file_name(started - std::chrono::hours(i + 1), 1),
                       logs / log_file_name(started - std::chrono::hours(i + 1), 1));
  }
  auto second = LaunchLog::open(logs, started, 8);
  ASSERT_TRUE(second);
  second->write("launching\n");
  second->flush();
  EXPECT_EQ(testing::read_test_file(folder / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(second->path()));
  EXPECT_NE(testing::read_test_file(second->path()).find("launching"), std::string::npos);
  for (int i = 0; i < 12; ++i) {
    const std::string name = log_file_name(started - std::chrono::hours(i + 1), 1);
    EXPECT_TRUE(fs::is_symlink(logs / name)) << "links are no logs to rotate: " << name;
    EXPECT_EQ(testing::read_test_file(elsewhere / name), "theirs");
  }
}

TEST(LaunchLog, AnUnwritablePlaceGivesNoLog) {
  const testing::TempFolder folder;
  testing::write_test_file(folder / "logs", "a file where the folder should be");
  EXPECT_EQ(LaunchLog::open(folder / "logs", started, 1), nullptr);
}

}  // namespace
}  // namespace velkin
