/*
 * Compares the reporter's console text character by character, including the carriage return that
 * lets the bar redraw itself.
 */
#include "launch/console_reporter.hpp"

#include <gtest/gtest.h>

#include "support/captured_stream.hpp"

#include <string>

namespace velkin {
namespace {

TEST(ConsoleReporter, ProgressLineLayout) {
  // 3 of 4 is 75 percent; 75 / 4 rounds down to 18 marks, and 7 dots fill up the 25 places.
  EXPECT_EQ(progress_line(3, 4), "\r  [" + std::string(18, '#') + std::string(7, '.') + "]  75%");
  EXPECT_EQ(progress_line(0, 10), "\r  [" + std::string(25, '.') + "]   0%");
  EXPECT_EQ(progress_line(10, 10), "\r  [" + std::string(25, '#') + "] 100%");
  // More done than total is capped; huge sizes do not wrap around.
  EXPECT_EQ(progress_line(20, 10), progress_line(10, 10));
  // The halved maximum is rounded down, so the share is just under 50 percent: 49, and 49 / 4
  // gives 12 marks.
  EXPECT_EQ(progress_line(UINT64_MAX / 2, UINT64_MAX), "\r  [" + std::string(12, '#') + std::string(13, '.') + "]  49%");
  EXPECT_EQ(progress_line(5, 0), "");
}

TEST(ConsoleReporter, RepeatedStagesPrintOnceAndZeroTotalsPrintNothing) {
  testing::CapturedStream out;
  ConsoleReporter reporter(out.get());
  reporter.stage("Connecting to Velkin...");
  reporter.stage("Connecting to Velkin...");
  reporter.progress(1, 0);
  reporter.stage("Installing Velkin ...");
  reporter.progress(1, 2);
  reporter.stage("Configuring Velkin...");
  reporter.installed("version-1-linux", "/home/u/.velkin/Versions/version-1-linux");
  // The bar ends without a newline, so the next stage follows "50%" directly.
  EXPECT_EQ(out.text(), "Connecting to Velkin...\nInstalling Velkin ...\n\r  [" + std::string(12, '#') +
                            std::string(13, '.') + "]  50%Configuring Velkin...\nready: version-1-linux\n");
}

}  // namespace
}  // namespace velkin
