/*
 * Derives the window's texts, progress width, button behaviour and placement from plain values,
 * without touching ImGui, GLFW or OpenGL, so the rules can be tested without a display.
 * press_button is the one function that changes what it is given: it updates the record and calls
 * the opener it receives. The others return fresh results, and painting code combines them with
 * the fixed layout.
 */
#include "window/screen_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "release/channels.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

constexpr std::string_view version_when_unknown = "2.1.8";
constexpr float bytes_per_mib = 1048576.0f;

// std::visit needs an overload for each phase, so a new phase without a label fails to compile.
struct LabelOf {
  bool no_link;
  std::string_view operator()(const phase::Working&) const { return "Cancel"; }
  std::string_view operator()(const phase::Ready&) const { return no_link ? "Play" : "Close"; }
  std::string_view operator()(const phase::Failed&) const { return "Close"; }
};

// place_window divides by the scale, so zero, negative, infinite and NaN values are replaced by 1.
float usable_scale(float scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0f; }

}  // namespace

std::string single_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Bytes of multi-byte UTF-8 characters are negative where char is signed; without the cast
    // they would count as control characters. Each byte is replaced separately, so "\r\n" becomes
    // two spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

std::string version_text(const std::optional<std::string>& version) {
  if (!version) return std::string(version_when_unknown);
  // Trimming comes first, because leading spaces would hide the prefix: "  version-4\n" becomes
  // "version-4", then "4". A present but empty version stays empty and does not get the default.
  std::string_view text = trim_white_space(*version);
  while (text.starts_with(version_prefix)) text.remove_prefix(version_prefix.size());
  return std::string(text);
}

std::string header_text(const std::optional<std::string>& version) {
  return fmt::format("{}  {}", service_domain, version_text(version));
}

std::string caption_text(std::uint64_t done_bytes, std::uint64_t total_bytes) {
  const float done = static_cast<float>(done_bytes) / bytes_per_mib;
  const float total = static_cast<float>(total_bytes) / bytes_per_mib;
  return fmt::format("{:.1f} of {:.1f} MB", done, total);
}

std::string log_caption(std::string_view log_path) { return fmt::format("log: {}", log_path); }

float fill_width(std::uint64_t done_bytes, std::uint64_t total_bytes) {
  // Avoids dividing by zero while the total is unknown.
  if (total_bytes == 0) return 0;
  const float share = static_cast<float>(done_bytes) / static_cast<float>(total_bytes);
  return (layout::track.right - layout::track.left) * std::min(1.0f, share);
}

std::string_view button_label(const Phase& phase, bool no_link) { return std::visit(LabelOf{no_link}, phase); }

std::optional<std::string> games_page_address(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string address = fmt::format("{}/games", base_url);
  if (!address.starts_with("https://") && !address.starts_with("http://")) return std::nullopt;
  return address;
}

void press_button(WindowApp& app, const GamesOpener& open_games) {
  if (std::holds_alternative<phase::Ready>(app.phase) && app.no_link && !app.games_opened) {
    // Set before the address is checked, so an unusable base URL also uses up the one attempt.
    app.games_opened = true;
    if (auto address = games_page_address(app.base_url)) open_games(*address);
  }
  app.close_requested = true;
}

WindowPlacement place_window(const std::optional<MonitorInfo>& monitor) {
  WindowPlacement placement;
  placement.scale = monitor ? usable_scale(monitor->scale) : 1.0f;
  placement.width = static_cast<int>(std::lround(layout::width * placement.scale));
  placement.height = static_cast<int>(std::lround(layout::height * placement.scale));
  if (monitor && monitor->width > 0 && monitor->height > 0) {
    // Centred in logical points, then back to the screen's pixels.
    const float x = (static_cast<float>(monitor->width) / placement.scale - layout::width) / 2;
    const float y = (static_cast<float>(monitor->height) / placement.scale - layout::height) / 2;
    // The monitor's corner is already in pixels and is added unscaled. For 2560 pixels at scale
    // 1.5, x is (1706.67 - 500) / 2 = 603.33 points, or 905 pixels. A monitor without a size
    // leaves the position empty.
    placement.position = std::pair{monitor->x + static_cast<int>(std::lround(x * placement.scale)),
                                   monitor->y + static_cast<int>(std::lround(y * placement.scale))};
  }
  return placement;
}

}  // namespace velkin
