#include "window/window_app.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "window/screen_rules.hpp"

namespace velkin {
namespace {

using namespace std::chrono_literals;

// A record fed by a channel, a painter that notes what each frame showed, and a clock the test sets.
struct Harness {
  ProgressSender sender;
  WindowApp app;
  WindowClock::time_point clock{std::chrono::seconds(1000)};
  struct Shown {
    std::string status;
    std::string_view label;
    std::uint64_t done, total;
  };
  std::vector<Shown> frames;

  Harness() {
    auto [s, r] = make_progress_channel();
    sender = std::move(s);
    app.messages = std::move(r);
  }
  void frame() {
    update_frame(
        app, [&](WindowApp& a) { frames.push_back({a.status, button_label(a.phase, a.no_link), a.done_bytes, a.total_bytes}); },
        [&] { return clock; });
  }
};

TEST(WindowApp, StartsWorkingWithNothingToShow) {
  const WindowApp app;
  EXPECT_TRUE(std::holds_alternative<phase::Working>(app.phase));
  EXPECT_EQ(app.status, "starting up");
  EXPECT_FALSE(app.version);
  EXPECT_EQ(app.total_bytes, 0u);
  EXPECT_FALSE(app.started_at);
  EXPECT_FALSE(app.close_requested);
}

TEST(WindowApp, BurstOfMessagesIsAppliedInOneFrameAndOnlyTheLastValuesShow) {
  Harness h;
  h.sender.send(message::Status{"Installing Velkin ..."});
  h.sender.send(message::Progress{1, 10});
  h.sender.send(message::Progress{5, 10});
  h.sender.send(message::Progress{7, 12});
  h.frame();
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].status, "Installing Velkin ...");
  EXPECT_EQ(h.frames[0].done, 7u);
  EXPECT_EQ(h.frames[0].total, 12u);
  EXPECT_EQ(h.frames[0].label, "Cancel");
}

TEST(WindowApp, FinalMessagesSetPhaseStatusAndVersion) {
  WindowApp app;
  apply_message(app, message::Ready{"version-9"});
  EXPECT_EQ(app.status, "ready, version version-9");
  EXPECT_EQ(app.version, "version-9");
  EXPECT_EQ(std::get<phase::Ready>(app.phase).version, "version-9");

  // A status line after Ready changes the text only.
  apply_message(app, message::Status{"later"});
  EXPECT_EQ(app.status, "later");
  EXPECT_TRUE(std::holds_alternative<phase::Ready>(app.phase));

  // A later final message replaces the earlier one.
  apply_message(app, message::Failed{"could not fetch the manifest is empty"});
  EXPECT_EQ(app.status, "could not fetch the manifest is empty");
  EXPECT_EQ(std::get<phase::Failed>(app.phase).message, "could not fetch the manifest is empty");
  EXPECT_EQ(app.version, "version-9");
}

TEST(WindowApp, LauncherRunsOnceAfterTheReadyFrameAndTheWindowClosesAfter400Ms) {
  Harness h;
  int launches = 0;
  std::filesystem::path launched_from;
  h.app.launcher = [&](const std::filesystem::path& folder) {
    ++launches;
    launched_from = folder;
  };
  h.sender.send(message::Ready{"version-3", "/root/.velkin/Versions/version-3"});

  h.frame();  // paints the ready line with its button, then launches
  EXPECT_EQ(h.frames.back().status, "ready, version version-3");
  EXPECT_EQ(h.frames.back().label, "Close");
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(launched_from, "/root/.velkin/Versions/version-3");
  EXPECT_EQ(h.app.started_at, h.clock);
  EXPECT_FALSE(h.app.close_requested);

  const auto started = h.clock;
  for (const auto offset : {80ms, 160ms, 399ms}) {
    h.clock = started + offset;
    h.frame();
    EXPECT_FALSE(h.app.close_requested) << offset.count();
  }
  EXPECT_EQ(h.frames[1].status, "starting the game");
  h.clock = started - 5s;  // a clock reading before the launch counts as no time passed
  h.frame();
  EXPECT_FALSE(h.app.close_requested);
  h.clock = started + 400ms;
  h.frame();
  EXPECT_TRUE(h.app.close_requested);
  EXPECT_EQ(launches, 1);
}

TEST(WindowApp, WithoutFinalMessageOrLauncherTheWindowStaysOpen) {
  struct Case {
    const char* name;
    std::vector<ProgressMessage> messages;
    bool no_link;
    std::string_view label;
  };
  const std::vector<Case> cases{
      {"worker gone while working", {message::Progress{3, 9}}, false, "Cancel"},
      {"failed", {message::Failed{"could not unpack VelkinPlayerBeta is missing"}}, false, "Close"},
      {"ready without a link", {message::Ready{"version-1"}}, true, "Play"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.app.no_link = c.no_link;
    for (const auto& m : c.messages) h.sender.send(m);
    h.sender = ProgressSender();  // the worker ends
    for (int i = 0; i < 5; ++i) {
      h.frame();
      h.clock += 1h;
    }
    EXPECT_FALSE(h.app.close_requested) << c.name;
    EXPECT_FALSE(h.app.started_at) << c.name;
    EXPECT_EQ(h.frames.back().label, c.label) << c.name;
    EXPECT_EQ(h.frames.back().status, h.frames.front().status) << c.name;
  }
}

// Frames start every 80 ms however long painting takes (the swap waits for the display's refresh); a frame
// that overruns the interval is followed at once. Each frame here takes the time in the table, and the
// loop then waits for what wait_after_frame leaves.
TEST(WindowApp, FramesStartEvery80MsMeasuredFromTheStartOfTheUpdate) {
  const WindowClock::time_point origin{};
  WindowClock::time_point clock = origin;
  std::vector<std::chrono::milliseconds> starts;
  for (const auto frame_takes : {30ms, 5ms, 79ms, 80ms, 120ms, 16ms}) {
    const WindowClock::time_point frame_start = clock;
    starts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(frame_start - origin));
    clock += frame_takes;
    const auto wait = wait_after_frame(frame_start, clock);
    EXPECT_GE(wait, WindowClock::duration::zero());
    clock += wait;
  }
  EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{0ms, 80ms, 160ms, 240ms, 320ms, 440ms}));
  // A clock reading before the frame's start counts as no time passed.
  EXPECT_EQ(wait_after_frame(origin + 1s, origin), WindowClock::duration(repaint_interval));
}

}  // namespace
}  // namespace velkin
