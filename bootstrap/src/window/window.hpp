#pragma once
// The progress window: a small undecorated native window that shows the launch worker's progress.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "window/progress_channel.hpp"
#include "window/window_app.hpp"

namespace velkin {

// What the window had not used when the connection to the display broke while it was open (the X
// server ended, the user logged out).
struct DisplayLost {
  std::string error;           // what happened, in words for "no window ({})"
  bool opened = false;         // on_open had run (what it started reports on `messages`)
  Phase phase;                 // where the launch stood in the window
  ProgressReceiver messages;   // the worker's messages that the window has not applied
  bool client_started = false;  // the window had already run the launcher
};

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
  // Run on the main thread, in place of the window, when the connection to the display breaks while the
  // window is open. It must end the process itself: when it returns, the process ends with status 1.
  std::function<void(DisplayLost)> on_display_lost;
};

// Opens the window on the calling (main) thread and runs its event loop until the window closes: by its
// button, by the window system, or by itself after the launcher ran. Fails with the toolkit's error text
// when no window can be made (for example "X11: Failed to open display"). A display that goes away later
// hands over to `on_display_lost`, and run_window never returns.
std::expected<void, std::string> run_window(WindowStart start);

}  // namespace velkin
