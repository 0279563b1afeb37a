#pragma once
// The progress window: a small undecorated native window that shows the launch worker's progress.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "window/progress_channel.hpp"
#include "window/window_app.hpp"

namespace velkin {

// What the window starts with.
struct WindowStart {
  ProgressReceiver messages;         // the receiving side of the worker's channel
  std::string base_url;              // the base URL in effect for the launch
  std::optional<Launcher> launcher;  // starts the client; present exactly when a launch link was accepted
  bool no_link = false;              // true when no usable launch link was given
  // Run once when the window is open and ready to paint, before its first frame. Everything that can
  // keep the window from opening has happened by then, so work started here never runs beside the
  // console flow that follows a failed window.
  std::function<void()> on_open;
};

// Opens the window on the calling (main) thread and runs its event loop until the window closes: by its
// button, by the window system, or by itself after the launcher ran. Fails with the toolkit's error text
// when no window can be made (for example "X11: Failed to open display").
std::expected<void, std::string> run_window(WindowStart start);

}  // namespace velkin
