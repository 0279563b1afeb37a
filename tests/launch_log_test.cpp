// The launch's log under the install root: what the console showed, retry lines included, with the
// ticket and code masked as on the terminal and never written in the clear.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/demo_client.hpp"
#include "support/fault_server.hpp"
#include "support/launch_sandbox.hpp"
#include "support/upgrade_releases.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program in a sandbox and reads back the log files it leaves under the install
// root. The first test copies a release into a fault server, launches with a studio link and
// compares the single log with the console text, line by line. The second puts old logs in place
// before a launch and looks at which ones are gone afterwards. Both skip when nginx is not
// installed.
TEST(LaunchLog, HoldsTheConsoleTextWithRetriesAndTimingsButNeverTheTicketOrCode) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  const UpgradeReleases releases;
  // The first release through the fault server, whose first answer for the content package is a 503.
  FaultServer server;
  const fs::path served = releases.release_folder(Step::First);
  for (const auto& entry : fs::recursive_directory_iterator(served)) {
    if (entry.is_regular_file()) {
      server.serve("/deploy/" + fs::relative(entry.path(), served).string(), read_test_file(entry.path()));
    }
  }
  const std::string content = fmt::format("/deploy/{}/content.zip", releases.version(Step::First));
  server.script(content, {Reply{.status = 503}});

  const std::string ticket = "T1cket-s3cret", code = "Auth-c0de";
  const std::string link = "velkin-player:1+launchmode:edit+gameinfo:" + ticket + "+authcode:" + code + "+placeid:7";
  const LaunchSandbox sandbox;
  const auto result = sandbox.run({"--console", "--base", server.url(""), link});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(wait_for_demo_record(sandbox.client_record()));
  // The retry line goes to standard error. Its newline is cut off again for the log check below,
  // where the loop adds one to each line.
  const std::string retry = "  retrying " + server.url(content) + "\n";
  EXPECT_THAT(result.err, HasSubstr(retry)) << "the console keeps its retry line";

  const auto found = sandbox.logs();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found.front().filename().string(), ::testing::MatchesRegex("launch-[0-9]{8}-[0-9]{6}-[0-9]+\\.log"));
  const std::string log = read_test_file(found.front());
  // Every line of the console, each behind the seconds since the launch began.
  const std::string folder = (sandbox.install_root() / "Versions" / releases.version(Step::First)).string();
  // The bar and "Configuring Velkin..." are one log line because the console ends a bar without a
  // newline. The "] " in front must touch the bar, so the log may hold only the last state of the
  // line, not the earlier percentages.
  for (const std::string& line :
       {"install root: " + sandbox.install_root().string(), std::string("Connecting to Velkin..."),
        std::string("Installing Velkin ..."), retry.substr(0, retry.size() - 1), std::string("  [#########################] 100%Configuring Velkin..."),
        "ready: " + releases.version(Step::First), "installed at: " + folder,
        "launching " + folder + "/VelkinStudio --app --studioAuthCode ******** --authenticationTicket ******** --placeId 7",
        std::string("started")}) {
    EXPECT_THAT(log, HasSubstr("] " + line + "\n")) << log;
  }
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex("\\[ *[0-9]+\\.[0-9]{3}\\] .*"));
  }
  // The closing "\n$" ties this to the end of the log: nothing may follow the line with the
  // status.
  EXPECT_THAT(log, ::testing::ContainsRegex("\\] launch ended with status 0 after [0-9]+\\.[0-9]{3} s\n$"));
  for (const auto& secret : {ticket, code}) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST(LaunchLog, EachLaunchHasItsOwnFileAndOnlyTheNewestTenAreKept) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  const UpgradeReleases releases;
  const LaunchSandbox sandbox;
  // Twelve logs of earlier launches.
  for (int day = 10; day < 22; ++day) {
    // Days 10 to 21 differ only in two digits of the name, so sorting by name also sorts these
    // files by age.
    write_test_file(sandbox.install_root() / "logs" / fmt::format("launch-202611{}-080000-1.log", day), "old\n");
  }
  const auto result = sandbox.run({"--console", "--base", releases.base_url(Step::First)});
  ASSERT_EQ(result.status, 0) << result.err;
  auto found = sandbox.logs();
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 10u);
  // Twelve old logs and the new one make 13. Ten stay, so days 10, 11 and 12 go and day 13 is the
  // oldest left.
  EXPECT_EQ(found.front().filename(), "launch-20261113-080000-1.log") << "the three oldest went";
  EXPECT_THAT(read_test_file(found.back()), HasSubstr("] ready: " + releases.version(Step::First) + "\n"));
}

}  // namespace
}  // namespace velkin::testing
