#pragma once
// Painting the progress window's screen with Dear ImGui, and handling its one button.

#include <optional>

#include "window/screen_rules.hpp"
#include "window/window_app.hpp"

struct ImFont;

namespace velkin {

// What the screen is painted with, made once when the window opens.
struct ScreenResources {
  float scale = 1;                    // pixels per logical point
  ImFont* caption_font = nullptr;     // 11 points: caption and header
  ImFont* button_font = nullptr;      // 14 points
  ImFont* status_font = nullptr;      // 44/3 points
  ImFont* placeholder_font = nullptr; // 30 points: "Velkin" on the placeholder logo
  std::optional<unsigned> logo_texture;  // OpenGL texture of the premultiplied logo
};

// Sets the style and loads the fonts at the content scale into the current ImGui context, which must
// not have built its font atlas yet.
ScreenResources prepare_screen(float scale, std::optional<unsigned> logo_texture);

// Paints the whole screen from the record inside the current ImGui frame and handles a button press.
// It may set `games_opened` and `close_requested`; nothing else in the record changes.
void draw_screen(WindowApp& app, const ScreenResources& screen, const GamesOpener& open_games);

}  // namespace velkin
