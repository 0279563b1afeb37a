#pragma once
// The progress window's record that lives across frames, how the worker's messages change it, and the
// per-frame update. Nothing here touches the window system, so all of it runs in unit tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "window/progress_channel.hpp"

namespace velkin {

namespace phase {
struct Working {};
// The installation is ready at this version, in this folder.
struct Ready {
  std::string version;
  std::filesystem::path folder;
};
// The installation failed with this message; the launch's log is at `log` (empty: there is none).
struct Failed {
  std::string message;
  std::string log{};
};
}  // namespace phase

// Where the launch stands.
using Phase = std::variant<phase::Working, phase::Ready, phase::Failed>;

using WindowClock = std::chrono::steady_clock;

// Starts the client from the installed folder; run at most once.
using Launcher = std::move_only_function<void(const std::filesystem::path& installed_folder)>;

// The window asks for the next frame at the latest this long after the last one began, with or without input.
inline constexpr std::chrono::milliseconds repaint_interval{80};
// After the launcher ran, the window closes on the first frame at least this much later.
inline constexpr std::chrono::milliseconds close_delay{400};

// Everything the window shows and decides from, owned by the main thread.
struct WindowApp {
  Phase phase = phase::Working{};
  ProgressReceiver messages;
  std::string status = "starting up";
  std::string base_url;                  // used by the Play button
  std::optional<std::string> version;    // shown in the header line
  std::uint64_t done_bytes = 0;          // bytes of the package phase done so far
  std::uint64_t total_bytes = 0;         // bytes of the whole package phase; 0: nothing to show
  bool games_opened = false;             // the games page has been opened once
  std::optional<WindowClock::time_point> started_at;  // when the launcher ran
  std::optional<Launcher> launcher;      // present exactly when a launch link was accepted
  bool no_link = false;                  // no usable launch link was given
  bool close_requested = false;          // something in this frame asked the window to close
};

// Applies one message from the worker.
void apply_message(WindowApp& app, ProgressMessage message);

// Applies every message queued at this moment, in arrival order, without waiting.
void apply_pending_messages(WindowApp& app);

// One frame: apply the queued messages, paint, and once the phase is Ready run the launcher (once) and
// ask to close when `close_delay` has passed since it ran. `now` reads the monotonic clock; a reading
// earlier than `started_at` counts as no time passed. The caller asks for the next frame within
// `repaint_interval` and closes the window when `close_requested` is set afterwards.
void update_frame(WindowApp& app, const std::function<void(WindowApp&)>& paint,
                  const std::function<WindowClock::time_point()>& now);

// How long the event loop may wait for input once a frame is done: what is left of `repaint_interval`
// since the frame's update began at `frame_start`, so that painting and swapping buffers do not stretch
// the interval. None when the frame took the whole interval; a clock reading before the start counts as
// no time passed.
WindowClock::duration wait_after_frame(WindowClock::time_point frame_start, WindowClock::time_point now);

}  // namespace velkin
