#include "window/screen.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

namespace velkin {
namespace {

// A headless ImGui context with the window's fonts: frames are built and their draw data inspected,
// nothing is rendered.
class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() {
    ImGui::CreateContext();
    screen_ = prepare_screen(1, std::nullopt);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetIO().DisplaySize = ImVec2(layout::width, layout::height);
    for (int key = 0; key < ImGuiKey_COUNT; ++key) ImGui::GetIO().KeyMap[key] = key;  // what a backend maps
  }
  ~ScreenTest() override { ImGui::DestroyContext(); }

  // One frame with the mouse at a point, pressed or not; returns the colours painted with their positions.
  std::vector<std::pair<ImVec2, ImU32>> frame(ImVec2 mouse = {-1, -1}, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    draw_screen(app_, screen_, [&](const std::string& address) { opened_.push_back(address); });
    ImGui::Render();
    std::vector<std::pair<ImVec2, ImU32>> vertices;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) vertices.emplace_back(v.pos, v.col);
    }
    return vertices;
  }

  // Clicks the button: press and release over it on two frames.
  void click() {
    const ImVec2 centre(layout::centre_x, (layout::button.top + layout::button.bottom) / 2);
    frame(centre, false);
    frame(centre, true);
    frame(centre, false);
  }

  static std::vector<ImVec2> painted_in(const std::vector<std::pair<ImVec2, ImU32>>& vertices, Rgb rgb) {
    std::vector<ImVec2> result;
    for (const auto& [pos, col] : vertices) {
      if (col == IM_COL32(rgb.r, rgb.g, rgb.b, 255)) result.push_back(pos);
    }
    return result;
  }

  ScreenResources screen_;
  WindowApp app_;
  std::vector<std::string> opened_;
};

TEST_F(ScreenTest, HoveringDoesNothingAndAClickOnPlayOpensTheGamesPageOnce) {
  app_.phase = phase::Ready{"version-1"};
  app_.no_link = true;
  app_.base_url = "https://velkin.games/";
  frame({layout::centre_x, 290}, false);
  frame({10, 10}, true);
  frame({10, 10}, false);
  EXPECT_FALSE(app_.close_requested);

  click();
  EXPECT_TRUE(app_.close_requested);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://velkin.games/games"});
  click();
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(ScreenTest, ProgressFillCaptionAndStatusColours) {
  const auto caption_below_button = [](const std::vector<ImVec2>& points) {
    return std::any_of(points.begin(), points.end(), [](ImVec2 p) { return p.y > layout::button.bottom; });
  };

  // Nothing to show yet: no fill, no caption, the status line in ink.
  auto painted = frame();
  EXPECT_TRUE(painted_in(painted, colour::progress_blue).empty());
  EXPECT_FALSE(caption_below_button(painted_in(painted, colour::caption_grey)));
  EXPECT_FALSE(painted_in(painted, colour::ink).empty());
  EXPECT_FALSE(painted_in(painted, colour::logo_red).empty());  // placeholder logo without a texture

  // More done than planned: the fill stops at the track's end; the caption shows below the button.
  app_.done_bytes = 900;
  app_.total_bytes = 100;
  painted = frame();
  const auto blue = painted_in(painted, colour::progress_blue);
  ASSERT_FALSE(blue.empty());
  const auto [left, right] = std::minmax_element(blue.begin(), blue.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; });
  EXPECT_FLOAT_EQ(left->x, layout::track.left);
  EXPECT_FLOAT_EQ(right->x, layout::track.right);
  EXPECT_TRUE(caption_below_button(painted_in(painted, colour::caption_grey)));

  // Failed: status line and fill in red, nothing blue.
  app_.done_bytes = 50;
  app_.phase = phase::Failed{"could not fetch the manifest is empty"};
  app_.status = "could not fetch the manifest is empty";
  painted = frame();
  const auto red = painted_in(painted, colour::error_red);
  EXPECT_TRUE(painted_in(painted, colour::progress_blue).empty());
  EXPECT_TRUE(std::any_of(red.begin(), red.end(), [](ImVec2 p) { return p.y > 200 && p.y < 220; }));
  EXPECT_TRUE(std::any_of(red.begin(), red.end(), [](ImVec2 p) { return p.x == layout::track.left + 226; }));
}

}  // namespace
}  // namespace velkin
