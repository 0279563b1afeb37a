/*
 * Paints the whole window from the application record as one full-viewport ImGui window and passes
 * a press of its single button on to press_button. prepare_screen runs once per ImGui context, and
 * its result then goes into each draw_screen call. Layout values are logical points: Scaler turns
 * positions and sizes into pixels at paint time, while the fonts are already loaded at their
 * scaled size. Logo, texts and progress track go straight into the window's draw list; the button
 * is a real widget, so ImGui tracks its hover, press and keyboard focus.
 */
#include "window/screen.hpp"

#include <GL/gl.h>
#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

// These symbols mark the first byte of the embedded font and the position just past its last byte,
// so their distance is the font's size.
extern "C" const unsigned char velkin_font_ttf[];
extern "C" const unsigned char velkin_font_ttf_end[];

namespace velkin {
namespace {

ImU32 colour_of(Rgb rgb) { return IM_COL32(rgb.r, rgb.g, rgb.b, 255); }
ImVec4 colour_vec(Rgb rgb) { return ImVec4(rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, 1.0f); }

// Points to pixels, for positions and sizes alike.
struct Scaler {
  float scale;
  ImVec2 operator()(float x, float y) const { return ImVec2(x * scale, y * scale); }
  ImVec2 top_left(const Box& box) const { return (*this)(box.left, box.top); }
  ImVec2 bottom_right(const Box& box) const { return (*this)(box.right, box.bottom); }
};

// Text whose bounding box is centred on the point, snapped to whole pixels so glyphs stay sharp.
void centred_text(ImDrawList& draw, ImFont* font, ImVec2 centre, Rgb rgb, std::string_view text) {
  // A string_view need not end in a zero byte, so both ends go to ImGui.
  const char* begin = text.data();
  const char* end = begin + text.size();
  // FLT_MAX and a wrap width of 0 measure the text unwrapped. A text 51 pixels wide centred on 250
  // would start at 224.5, which rounds to 225.
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, begin, end);
  const ImVec2 position(std::round(centre.x - size.x / 2), std::round(centre.y - size.y / 2));
  draw.AddText(font, font->FontSize, position, colour_of(rgb), begin, end);
}

// The logo texture holds premultiplied colours; ImGui's own blending assumes straight alpha.
void blend_premultiplied(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

void draw_logo(ImDrawList& draw, const ScreenResources& screen, const Scaler& px) {
  const ImVec2 top_left = px.top_left(layout::logo);
  const ImVec2 bottom_right = px.bottom_right(layout::logo);
  // Callbacks are queued and run in list order at render time, so the blend change covers just the
  // image between them. Without the reset, the texts and shapes that follow would be drawn with
  // premultiplied blending too.
  if (screen.logo_texture) {
    draw.AddCallback(blend_premultiplied, nullptr);
    // The GL name is a plain integer, widened to pointer size before it travels as an ImTextureID.
    draw.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*screen.logo_texture)), top_left,
                  bottom_right, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    draw.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    return;
  }
  draw.AddRectFilled(top_left, bottom_right, colour_of(colour::logo_red), layout::logo_placeholder_rounding * screen.scale);
  const ImVec2 centre((top_left.x + bottom_right.x) / 2, (top_left.y + bottom_right.y) / 2);
  centred_text(draw, screen.placeholder_font, centre, colour::white, "Velkin");
}

void draw_progress(ImDrawList& draw, const WindowApp& app, const ScreenResources& screen, const Scaler& px) {
  const bool failed = std::holds_alternative<phase::Failed>(app.phase);
  const ImVec2 top_left = px.top_left(layout::track);
  const ImVec2 bottom_right = px.bottom_right(layout::track);
  draw.AddRectFilled(top_left, bottom_right, colour_of(colour::track_grey));
  // The fill is in points and still has to be scaled. Half done gives 226 points: at scale 2 the
  // track starts at pixel 48 and the fill ends at 48 + 452 = 500.
  const float fill = fill_width(app.done_bytes, app.total_bytes);
  if (fill > 0) {
    draw.AddRectFilled(top_left, ImVec2(top_left.x + fill * screen.scale, bottom_right.y),
                       colour_of(failed ? colour::error_red : colour::progress_blue));
  }
  // Drawn after the fill, so the outline stays visible over the filled part.
  draw.AddRect(top_left, bottom_right, colour_of(colour::outline_grey), 0, 0, layout::track_outline * screen.scale);
  // After a failure the caption tells where the launch's log is, for the player to send.
  const auto* failure = std::get_if<phase::Failed>(&app.phase);
  // A known log path takes precedence over the byte counts. A failure with an empty path falls
  // through to them, and with a total of 0 there is no caption at all.
  if (failure != nullptr && !failure->log.empty()) {
    centred_text(draw, screen.caption_font, px(layout::centre_x, layout::caption_y), colour::caption_grey,
                 single_line(log_caption(failure->log)));
  } else if (app.total_bytes != 0) {
    centred_text(draw, screen.caption_font, px(layout::centre_x, layout::caption_y), colour::caption_grey,
                 caption_text(app.done_bytes, app.total_bytes));
  }
}

void draw_button(WindowApp& app, const ScreenResources& screen, const Scaler& px, const GamesOpener& open_games) {
  // The visible label changes with the phase; the part after "###" keeps the widget's identity.
  const std::string label = fmt::format("{}###action", button_label(app.phase, app.no_link));
  // ImGui places a widget at the cursor, so the cursor has to move before the button is submitted.
  ImGui::SetCursorScreenPos(px.top_left(layout::button));
  ImGui::PushFont(screen.button_font);
  ImGui::PushStyleColor(ImGuiCol_Button, colour_vec(colour::button_face));
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(colour::ink));
  // The box measures 130 by 44 points, which at scale 1.5 makes a button of 195 by 66 pixels.
  const ImVec2 size = px(layout::button.right - layout::button.left, layout::button.bottom - layout::button.top);
  const bool pressed = ImGui::Button(label.c_str(), size);
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  if (pressed) press_button(app, open_games);
}

// Latin, Greek, Cyrillic and common punctuation, for texts that come from outside (status, version).
constexpr std::array<ImWchar, 17> wide_glyphs{0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                             0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0};

// The pointer to the glyph ranges is kept until the atlas is built, so the array needs static
// lifetime. A null pointer selects ImGui's default Latin range.
ImFont* add_font(float points, float scale, const ImWchar* glyphs) {
  ImFontConfig config;
  // The font bytes belong to the program image; an owning atlas would try to free them.
  config.FontDataOwnedByAtlas = false;
  // Text is placed on whole pixels, so sub-pixel variants of the glyphs would only cost atlas space.
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  void* data = const_cast<unsigned char*>(velkin_font_ttf);
  const int size = static_cast<int>(velkin_font_ttf_end - velkin_font_ttf);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // If no font comes back, ImGui's built-in one stands in at the same pixel size, so the layout
  // keeps its proportions.
  if (ImFont* font = atlas.AddFontFromMemoryTTF(data, size, points * scale, &config, glyphs)) return font;
  ImFontConfig fallback;
  fallback.SizePixels = points * scale;
  return atlas.AddFontDefault(&fallback);
}

}  // namespace

ScreenResources prepare_screen(float scale, std::optional<unsigned> logo_texture) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing about the window is remembered between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameBorderSize = 1;
  // This multiplies the current values in place, so a second call on the same context would scale
  // them twice.
  style.ScaleAllSizes(scale);

  ScreenResources screen;
  screen.scale = scale;
  // Caption, header and status lines can hold outside text and get the wide ranges; the button and
  // placeholder show fixed English words, for which the default range is enough.
  screen.caption_font = add_font(layout::caption_points, scale, wide_glyphs.data());
  screen.status_font = add_font(layout::status_points, scale, wide_glyphs.data());
  screen.button_font = add_font(layout::button_points, scale, nullptr);
  screen.placeholder_font = add_font(layout::placeholder_points, scale, nullptr);
  screen.logo_texture = logo_texture;
  return screen;
}

void draw_screen(WindowApp& app, const ScreenResources& screen, const GamesOpener& open_games) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Position, size and the pushed styles apply to the next Begin, so they have to be set before
  // it.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour_vec(colour::white));
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("screen", nullptr, flags);

  // Valid for the current frame only, so it is fetched anew each time.
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const Scaler px{screen.scale};
  const bool failed = std::holds_alternative<phase::Failed>(app.phase);
  draw_logo(draw, screen, px);
  centred_text(draw, screen.status_font, px(layout::centre_x, layout::status_y), failed ? colour::error_red : colour::ink,
               single_line(app.status));
  draw_progress(draw, app, screen, px);
  centred_text(draw, screen.caption_font, px(layout::centre_x, layout::header_y), colour::caption_grey,
               single_line(header_text(app.version)));
  draw_button(app, screen, px, open_games);

  ImGui::End();
  // The pops must match the pushes above, one colour and three style variables, or the stacks are
  // left unbalanced.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace velkin
