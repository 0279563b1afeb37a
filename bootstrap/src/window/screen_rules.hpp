#pragma once
// What the progress window shows and what its button does, as plain values: the fixed layout in logical
// points, the colours, the texts derived from the record, and the button's action. Painting is screen.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "window/window_app.hpp"

namespace velkin {

struct Rgb {
  std::uint8_t r, g, b;
};

namespace colour {
inline constexpr Rgb ink{25, 25, 25};
inline constexpr Rgb error_red{232, 80, 80};
inline constexpr Rgb progress_blue{0, 162, 255};
inline constexpr Rgb track_grey{230, 230, 230};
inline constexpr Rgb outline_grey{184, 184, 184};
inline constexpr Rgb caption_grey{120, 120, 120};
inline constexpr Rgb button_face{244, 244, 244};
inline constexpr Rgb logo_red{226, 35, 26};
inline constexpr Rgb white{255, 255, 255};
}  // namespace colour

// A rectangle in logical points, origin at the window's top-left corner.
struct Box {
  float left, top, right, bottom;
};

// The screen is a fixed composition in a 500 x 320 point window; everything is multiplied by the
// monitor's content scale when painted.
namespace layout {
inline constexpr float width = 500;
inline constexpr float height = 320;
inline constexpr float centre_x = width / 2;
inline constexpr Box logo{centre_x - 45, 70, centre_x + 45, 160};
inline constexpr float logo_placeholder_rounding = 6;
inline constexpr float status_y = 210;  // centre of the status line
inline constexpr Box track{24, 242, 476, 262};
inline constexpr float track_outline = 1;
inline constexpr float header_y = 44;  // centre of the header line
inline constexpr Box button{centre_x - 65, height - 55, centre_x + 65, height - 11};
// The caption sits centred in the strip between the button's lower edge and the window's bottom: the
// only place below the track where the button does not cover it.
inline constexpr float caption_y = (button.bottom + height) / 2;

inline constexpr float caption_points = 11;  // caption and header line
inline constexpr float button_points = 14;
inline constexpr float status_points = 44.0f / 3.0f;
inline constexpr float placeholder_points = 30;  // "Velkin" on the placeholder logo
}  // namespace layout

// Texts on the screen are single lines: line breaks, tabs and other control characters become spaces.
std::string single_line(std::string_view text);

// The version shown in the header: trimmed, then without any number of leading "version-"; "2.1.8" without one.
std::string version_text(const std::optional<std::string>& version);

// "<service domain>  <version text>".
std::string header_text(const std::optional<std::string>& version);

// "{done} of {total} MB" in MiB with one decimal, computed in single precision.
std::string caption_text(std::uint64_t done_bytes, std::uint64_t total_bytes);

// The caption after a failure: "log: <path of the launch's log>".
std::string log_caption(std::string_view log_path);

// Width in points of the progress fill: the track's width times the done share, at most the whole track.
float fill_width(std::uint64_t done_bytes, std::uint64_t total_bytes);

// "Cancel" while working, "Play" when ready without a link, "Close" otherwise.
std::string_view button_label(const Phase& phase, bool no_link);

// The service's games page below the base URL, or nothing when the base URL is not an http(s) address.
std::optional<std::string> games_page_address(std::string_view base_url);

// Opens an address in the user's browser; failures are the opener's own business.
using GamesOpener = std::function<void(const std::string& address)>;

// One activation of the button: always asks the window to close; when ready without a link, the first
// press also opens the games page.
void press_button(WindowApp& app, const GamesOpener& open_games);

// Where a display's first monitor is and how its pixels relate to logical points.
struct MonitorInfo {
  int x = 0, y = 0;           // top-left corner on the screen, pixels
  int width = 0, height = 0;  // pixels
  float scale = 1;            // content scale: pixels per logical point
};

// The window's size in pixels and its position (nothing: the window system places it).
struct WindowPlacement {
  int width = 0, height = 0;
  float scale = 1;
  std::optional<std::pair<int, int>> position;
};

// Sizes the window for the monitor's content scale and centres it on that monitor.
WindowPlacement place_window(const std::optional<MonitorInfo>& monitor);

}  // namespace velkin
