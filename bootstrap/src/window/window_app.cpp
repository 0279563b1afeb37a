/*
 * Turns the worker's queued messages into changes of one WindowApp record, and decides from that
 * record when to run the launcher and when to ask for closing. update_frame drives a frame: it
 * drains the queue through apply_message, lets the painter read the result, then acts on a Ready
 * phase. wait_after_frame works from two clock readings alone and touches no record.
 */
#include "window/window_app.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velkin {
namespace {

struct MessageApplier {
  WindowApp& app;

  void operator()(message::Status& m) const { app.status = std::move(m.text); }
  void operator()(const message::Progress& m) const {
    app.done_bytes = m.done;
    app.total_bytes = m.total;
  }
  void operator()(message::Ready& m) const {
    // The version is copied into the status and the header field first, because the last
    // assignment moves it away.
    app.status = fmt::format("ready, version {}", m.version);
    app.version = m.version;
    app.phase = phase::Ready{std::move(m.version), std::move(m.folder)};
  }
  void operator()(message::Failed& m) const {
    app.status = m.message;
    app.phase = phase::Failed{std::move(m.message), std::move(m.log)};
  }
};

bool has_passed(WindowClock::time_point since, WindowClock::time_point now) {
  return now >= since && now - since >= close_delay;
}

}  // namespace

void apply_message(WindowApp& app, ProgressMessage message) { std::visit(MessageApplier{app}, message); }

void apply_pending_messages(WindowApp& app) {
  for (auto& message : app.messages.take_pending()) apply_message(app, std::move(message));
}

void update_frame(WindowApp& app, const std::function<void(WindowApp&)>& paint,
                  const std::function<WindowClock::time_point()>& now) {
  apply_pending_messages(app);
  paint(app);
  const auto* ready = std::get_if<phase::Ready>(&app.phase);
  if (ready == nullptr) return;
  if (app.launcher) {
    // Emptying the optional before the call makes later frames skip this branch and check only the
    // delay.
    Launcher launch = std::move(*app.launcher);
    app.launcher.reset();
    app.status = "starting the game";
    launch(ready->folder);
    app.started_at = now();
  }
  if (app.started_at && has_passed(*app.started_at, now())) app.close_requested = true;
}

WindowClock::duration wait_after_frame(WindowClock::time_point frame_start, WindowClock::time_point now) {
  const WindowClock::duration passed = std::max(now - frame_start, WindowClock::duration::zero());
  // A frame of 30 ms leaves 50 ms to wait; one of 120 ms leaves zero, not -40 ms.
  return std::max(WindowClock::duration(repaint_interval) - passed, WindowClock::duration::zero());
}

}  // namespace velkin
