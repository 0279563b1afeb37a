// The progress window on a real X server (Xvfb with Mesa's software OpenGL): what it paints, that it
// closes itself after the launcher ran, and that it reports an error when there is no display.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "window/screen_rules.hpp"

namespace velkin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view preview_path = VELKIN_WINDOW_PREVIEW_PATH;

// Xvfb's screen is 1024 x 768 at content scale 1, so the centred window's top-left corner is here.
constexpr int window_x = (1024 - 500) / 2;
constexpr int window_y = (768 - 320) / 2;

std::uint32_t hex(Rgb rgb) { return std::uint32_t{rgb.r} << 16 | rgb.g << 8 | rgb.b; }

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (XvfbServer::available()) server_ = new XvfbServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb or xwd is not installed";
  }

  static std::unique_ptr<BackgroundProcess> open(std::string_view scenario) {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{std::string(preview_path), std::string(scenario)},
                                               std::map<std::string, std::optional<std::string>>{{"DISPLAY", server_->display()}});
  }

  // A pixel of the window, in window coordinates.
  static std::uint32_t pixel(const Screenshot& shot, int x, int y) { return shot.at(window_x + x, window_y + y); }

  // Screenshots until one satisfies the condition (the window has painted the scripted state), up to 10 s.
  static std::optional<Screenshot> screenshot_when(const std::function<bool(const Screenshot&)>& painted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = take_screenshot(server_->display());
      if (shot && painted(*shot)) return shot;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // True when some pixel of the window area passes the test.
  static bool any_pixel(const Screenshot& shot, int left, int top, int right, int bottom,
                        const std::function<bool(std::uint32_t)>& test) {
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        if (test(pixel(shot, x, y))) return true;
      }
    }
    return false;
  }

  static inline XvfbServer* server_ = nullptr;
};

bool reddish(std::uint32_t c) { return (c >> 16) > 200 && ((c >> 8) & 0xFF) < 130 && (c & 0xFF) < 130; }
bool dark(std::uint32_t c) { return (c >> 16) < 90 && ((c >> 8) & 0xFF) < 90 && (c & 0xFF) < 90; }
bool mid_grey(std::uint32_t c) {
  const std::uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
  return r == g && g == b && r >= 110 && r <= 170;
}

TEST_F(WindowTest, PackagePhaseShowsLogoStatusProgressCaptionAndButton) {
  const auto window = open("package");
  // 7759462 of 12897484 bytes: the fill ends at x = 24 + 452 * 0.6016 = 296.
  const auto shot = screenshot_when([](const Screenshot& s) { return pixel(s, 100, 252) == hex(colour::progress_blue); });
  ASSERT_TRUE(shot) << window->output() << window->errors();

  EXPECT_EQ(pixel(*shot, 3, 3), 0xFFFFFFu);      // white background, and the window is centred
  EXPECT_EQ(pixel(*shot, 496, 316), 0xFFFFFFu);
  EXPECT_EQ(pixel(*shot, -3, 100), 0x000000u);   // Xvfb's black root around it
  EXPECT_EQ(pixel(*shot, 250, 115), hex(colour::logo_red));  // the logo's middle
  EXPECT_EQ(pixel(*shot, 206, 71), 0xFFFFFFu);   // its transparent corner
  // The logo is red and white only; its soft edges over the white background must not come out darker,
  // as they would if its premultiplied colours were blended as straight ones.
  EXPECT_FALSE(any_pixel(*shot, 205, 70, 295, 160, [](std::uint32_t c) { return (c >> 16) < 0xDE; }));
  EXPECT_EQ(pixel(*shot, 290, 252), hex(colour::progress_blue));
  EXPECT_EQ(pixel(*shot, 302, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 470, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 195, 275), hex(colour::button_face));
  EXPECT_EQ(pixel(*shot, 305, 300), hex(colour::button_face));
  EXPECT_TRUE(any_pixel(*shot, 150, 203, 350, 218, dark)) << "status line in ink";
  EXPECT_TRUE(any_pixel(*shot, 200, 310, 300, 320, mid_grey)) << "caption below the button";
  EXPECT_TRUE(any_pixel(*shot, 180, 38, 320, 50, mid_grey)) << "header line";
  EXPECT_FALSE(any_pixel(*shot, 0, 180, 500, 320, reddish));
  EXPECT_EQ(window->wait(0ms), std::nullopt) << "the window stays open";
}

TEST_F(WindowTest, FailurePaintsStatusAndFillInRed) {
  const auto window = open("failed");
  const auto shot = screenshot_when([](const Screenshot& s) { return pixel(s, 40, 252) == hex(colour::error_red); });
  ASSERT_TRUE(shot) << window->output() << window->errors();
  EXPECT_TRUE(any_pixel(*shot, 20, 203, 480, 218, reddish)) << "status line in red";
  EXPECT_EQ(pixel(*shot, 200, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 195, 275), hex(colour::button_face));
  EXPECT_EQ(window->wait(300ms), std::nullopt) << "the window stays open";
}

TEST_F(WindowTest, ClosesItselfAfterTheLauncherRanOnce) {
  const auto window = open("ready");
  ASSERT_EQ(window->wait(15s), 0) << window->errors();
  const std::string out = window->output();
  EXPECT_EQ(out.substr(0, out.find("closed")), "opened\nlaunched\n");
  const long lasted = std::stol(out.substr(out.find("closed") + 7));
  // At least 400 ms, and on the first frame after that: frames come every 80 ms without input, so a
  // close far beyond half a second means the window stopped repainting by itself (the bound leaves
  // room for a loaded machine).
  EXPECT_GE(lasted, 400);
  EXPECT_LT(lasted, 1200);
}

TEST_F(WindowTest, AtContentScaleTwoEverythingIsTwiceAsLargeAndStillCentred) {
  XvfbServer hidpi(192);
  const BackgroundProcess window({std::string(preview_path), "package"}, {{"DISPLAY", hidpi.display()}});
  // 1000 x 640 pixels centred on 1024 x 768.
  constexpr int left = (1024 - 1000) / 2, top = (768 - 640) / 2;
  const auto at = [&](const Screenshot& s, int x, int y) { return s.at(left + 2 * x, top + 2 * y); };
  std::optional<Screenshot> shot;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !(shot && at(*shot, 100, 252) == hex(colour::progress_blue))) {
    shot = take_screenshot(hidpi.display());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shot && at(*shot, 100, 252) == hex(colour::progress_blue));
  EXPECT_EQ(shot->at(left + 1, top + 1), 0xFFFFFFu);
  EXPECT_EQ(shot->at(left + 998, top + 638), 0xFFFFFFu);
  EXPECT_EQ(shot->at(left - 2, top + 100), 0x000000u);
  EXPECT_EQ(shot->at(left + 1002, top + 100), 0x000000u);
  EXPECT_EQ(at(*shot, 290, 252), hex(colour::progress_blue));
  EXPECT_EQ(at(*shot, 302, 252), hex(colour::track_grey));
  EXPECT_EQ(at(*shot, 195, 275), hex(colour::button_face));
  EXPECT_EQ(at(*shot, 250, 115), hex(colour::logo_red));
}

TEST(Window, WithoutADisplayRunWindowFailsWithTheToolkitsText) {
  ProcessOptions options;
  options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const auto result = run_process({std::string(preview_path), "package"}, options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "") << "nothing was started";
  // GLFW's own words, for example "X11: The DISPLAY environment variable is missing".
  EXPECT_TRUE(result.err.starts_with("no window (X11: ") && result.err.ends_with(")\n")) << result.err;
}

}  // namespace
}  // namespace velkin::testing
