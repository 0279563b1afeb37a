/*
 * Checks how finish_without_window ends a launch in the console once the display is lost. Each
 * case hands LostWindow a DisplayLost with the phase the window had reached and, where needed, a
 * channel of messages still to come, then compares the exit status and the captured text. All
 * cases say the window had opened, so the console flow is never run from the start.
 */
#include "launch/windowed_launch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/captured_stream.hpp"

namespace velkin {
namespace {

// The console end of a windowed launch whose display went away, without a link (so nothing is started).
struct LostWindow {
  LaunchInputs inputs{"/root-of-test", "http://127.0.0.1:1", Target::Player, std::nullopt};
  // Empty: calling either (running the console flow again) would throw and fail the test.
  LaunchServices services;
  testing::CapturedStream out, err;

  int finish(DisplayLost lost) { return finish_without_window(inputs, services, std::move(lost), {out.get(), err.get()}); }
};

TEST(FinishWithoutWindow, TheWorkersRemainingProgressGoesToTheConsoleAndTheLaunchEndsThere) {
  LostWindow window;
  auto [sender, receiver] = make_progress_channel();
  sender.send(message::Status{"Installing Velkin ..."});
  sender.send(message::Progress{1, 4});
  // The rest arrives while the console waits for it.
  std::jthread worker([sender = std::move(sender)]() mutable {
    // Longer than the 10 ms pause of the waiting loop, so the loop has to go on after finding the
    // channel empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sender.send(message::Progress{4, 4});
    sender.send(message::Status{"Configuring Velkin..."});
    sender.send(message::Ready{"version-7", "/root-of-test/Versions/version-7"});
  });
  // Working carries neither a folder nor a failure, so only the Ready message can end the wait.
  EXPECT_EQ(window.finish(DisplayLost{"gone", true, phase::Working{}, std::move(receiver), false}), 0);
  // One of four fills 6 of the bar's 25 cells, and "\r" redraws it in place. The "ready:" line
  // comes from the reporter, "installed at:" from finish_without_window itself.
  EXPECT_EQ(window.out.text(),
            "Installing Velkin ...\n\r  [######...................]  25%\r  [#########################] 100%"
            "Configuring Velkin...\nready: version-7\ninstalled at: /root-of-test/Versions/version-7\n"
            "no launch link given, stopping here\n");
  EXPECT_EQ(window.err.text(), "");
}

TEST(FinishWithoutWindow, WhatTheWindowAlreadyKnewDecidesTheEnd) {
  {
    SCOPED_TRACE("the install had failed");
    LostWindow window;
    // The failure is taken from the phase, so the empty receiver is never read.
    EXPECT_EQ(window.finish(DisplayLost{"gone", true, phase::Failed{"could not fetch x"}, {}, false}), 1);
    EXPECT_EQ(window.out.text(), "");
    EXPECT_EQ(window.err.text(), "install failed: could not fetch x\n");
  }
  {
    SCOPED_TRACE("the window had started the client");
    LostWindow window;
    // With a link present a second start would be possible; client_started must return 0 before
    // anything is printed.
    window.inputs.link = LaunchLink{};
    EXPECT_EQ(window.finish(DisplayLost{"gone", true, phase::Ready{"version-7", "/v"}, {}, true}), 0);
    EXPECT_EQ(window.out.text(), "");
    EXPECT_EQ(window.err.text(), "");
  }
  {
    SCOPED_TRACE("ready without a link");
    LostWindow window;
    EXPECT_EQ(window.finish(DisplayLost{"gone", true, phase::Ready{"version-7", "/v"}, {}, false}), 0);
    // No "ready:" line here: it is printed only when the message arrives through the channel.
    EXPECT_EQ(window.out.text(), "installed at: /v\nno launch link given, stopping here\n");
  }
}

}  // namespace
}  // namespace velkin
