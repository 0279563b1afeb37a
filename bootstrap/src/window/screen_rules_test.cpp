/*
 * Checks the screen rules as pure functions, mostly through tables of inputs and expected results
 * that run in one loop per test. Neither a window nor an ImGui context is needed, because the
 * button's opener is a lambda that records addresses. The tables concentrate on boundaries:
 * missing or empty values, overshooting progress, unusable addresses and monitors that report no
 * size or scale.
 */
#include "window/screen_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkin {
namespace {

TEST(ScreenRules, VersionText) {
  // The prefix is removed repeatedly but only at the start and only in lower case, so "Version-7"
  // and "x version-8" stay whole. Unicode spaces around the text are trimmed as well. Just
  // "version-" leaves an empty string; the default is reserved for a missing value.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "2.1.8"},
      {"version-4.12-linux", "4.12-linux"},
      {"  version-4\n", "4"},
      {"version-version-5", "5"},
      {"\u00a0version-6\u2003", "6"},
      {"Version-7", "Version-7"},
      {"x version-8", "x version-8"},
      {"version-", ""},
      {"", ""},
  };
  for (const auto& [version, expected] : cases) EXPECT_EQ(version_text(version), expected) << version.value_or("none");
  EXPECT_EQ(header_text(std::nullopt), "velkin.games  2.1.8");
  EXPECT_EQ(header_text("version-1.0"), "velkin.games  1.0");
}

TEST(ScreenRules, ScreenTextsStayOnOneLine) {
  // Carriage return and line feed each become a space, hence the two spaces in the middle, and the
  // final delete character leaves a trailing one.
  EXPECT_EQ(single_line("could not fetch\r\nhttps://x\tthere\x7f"), "could not fetch  https://x there ");
  // The dash and the umlaut are multi-byte in UTF-8 and must come through untouched.
  EXPECT_EQ(single_line("bereit, Version 2 \u2013 \u00fc"), "bereit, Version 2 \u2013 \u00fc");
}

TEST(ScreenRules, CaptionInMebibytesWithOneDecimal) {
  // 52429 bytes are just over 0.05 MiB and so round up to 0.1. The 5 GiB case exceeds 32 bits and
  // shows that the unit stays MB. In the 300 of 200 case both values are far below 0.05 and show
  // as 0.0.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> cases{
      {0, 12897484, "0.0 of 12.3 MB"},
      {1572864, 2097152, "1.5 of 2.0 MB"},
      {52429, 1048576, "0.1 of 1.0 MB"},
      {5368709120, 5368709120, "5120.0 of 5120.0 MB"},
      {300, 200, "0.0 of 0.0 MB"},
  };
  for (const auto& [done, total, expected] : cases) EXPECT_EQ(caption_text(done, total), expected);
}

TEST(ScreenRules, FillWidthIsTheDoneShareOfTheTrack) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // The track is 452 points wide, so 50 of 100 gives 226 and 1 of 4 gives 113. 900 of 100 is
  // capped at the full width, and the largest 64-bit counts convert to equal floats, making the
  // share exactly 1.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> cases{
      {0, 0, 0}, {5, 0, 0}, {0, 100, 0}, {50, 100, 226}, {1, 4, 113}, {100, 100, 452}, {900, 100, 452}, {most, most, 452},
  };
  for (const auto& [done, total, expected] : cases) {
    EXPECT_FLOAT_EQ(fill_width(done, total), expected) << done << " of " << total;
  }
}

TEST(ScreenRules, ButtonLabelByPhase) {
  // The link flag matters only in the ready phase; working and failed keep their labels when it is
  // true.
  EXPECT_EQ(button_label(phase::Working{}, false), "Cancel");
  EXPECT_EQ(button_label(phase::Working{}, true), "Cancel");
  EXPECT_EQ(button_label(phase::Ready{"v"}, true), "Play");
  EXPECT_EQ(button_label(phase::Ready{"v"}, false), "Close");
  EXPECT_EQ(button_label(phase::Failed{"m"}, true), "Close");
}

TEST(ScreenRules, GamesPageAddress) {
  // Any number of trailing slashes collapses and a base path is kept. A missing scheme, another
  // scheme or an upper-case one gives no address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://velkin.games", "https://velkin.games/games"},
      {"https://velkin.games///", "https://velkin.games/games"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/games"},
      {"https://example.org/base", "https://example.org/base/games"},
      {"velkin.games", std::nullopt},
      {"ftp://velkin.games", std::nullopt},
      {"HTTPS://velkin.games", std::nullopt},
      {"https:///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(games_page_address(base), expected) << base;
}

TEST(ScreenRules, ButtonPressClosesAndOpensTheGamesPageOnlyOnce) {
  // The games_opened member is the state before the press, while opened lists the addresses the
  // press should hand over.
  struct Case {
    const char* name;
    Phase phase;
    bool no_link;
    bool games_opened;
    std::string base_url;
    std::vector<std::string> opened;
  };
  // "play again" starts with the flag already set and must open nothing. The file address must
  // open nothing either, though the press still counts as the first one.
  const std::vector<Case> cases{
      {"cancel while working", phase::Working{}, true, false, "https://velkin.games", {}},
      {"play", phase::Ready{"v"}, true, false, "https://velkin.games//", {"https://velkin.games/games"}},
      {"play again", phase::Ready{"v"}, true, true, "https://velkin.games", {}},
      {"play with a base that is no web address", phase::Ready{"v"}, true, false, "file:///etc", {}},
      {"close when ready with a link", phase::Ready{"v"}, false, false, "https://velkin.games", {}},
      {"close after failure", phase::Failed{"m"}, true, false, "https://velkin.games", {}},
  };
  for (const auto& c : cases) {
    WindowApp app;
    app.phase = c.phase;
    app.no_link = c.no_link;
    app.games_opened = c.games_opened;
    app.base_url = c.base_url;
    std::vector<std::string> opened;
    press_button(app, [&](const std::string& address) { opened.push_back(address); });
    EXPECT_EQ(opened, c.opened) << c.name;
    EXPECT_TRUE(app.close_requested) << c.name;
    // The flag ends up set if it was set before or if this press was a play, even when the base
    // URL gave no address to open.
    const bool play = std::holds_alternative<phase::Ready>(c.phase) && c.no_link;
    EXPECT_EQ(app.games_opened, c.games_opened || play) << c.name;
  }
}

TEST(ScreenRules, WindowIsScaledAndCentredOnTheMonitor) {
  struct Case {
    std::optional<MonitorInfo> monitor;
    int width, height;
    std::optional<std::pair<int, int>> position;
  };
  // On the monitor at 1920, 100, the free space is 524 by 448 pixels; half of it added to the
  // corner gives 2182, 324. Scales of 0 and NaN act as 1, so 800 by 600 gives 150, 140. A monitor
  // without a size, or none at all, keeps the default window size and leaves the position open.
  const std::vector<Case> cases{
      {MonitorInfo{0, 0, 1920, 1080, 1}, 500, 320, std::pair{710, 380}},
      {MonitorInfo{0, 0, 3840, 2160, 2}, 1000, 640, std::pair{1420, 760}},
      {MonitorInfo{1920, 100, 1024, 768, 1}, 500, 320, std::pair{2182, 324}},
      {MonitorInfo{0, 0, 2560, 1440, 1.5f}, 750, 480, std::pair{905, 480}},
      {MonitorInfo{0, 0, 0, 0, 1}, 500, 320, std::nullopt},
      {MonitorInfo{0, 0, 800, 600, 0}, 500, 320, std::pair{150, 140}},
      {MonitorInfo{0, 0, 800, 600, std::nanf("")}, 500, 320, std::pair{150, 140}},
      {std::nullopt, 500, 320, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto placement = place_window(c.monitor);
    EXPECT_EQ(placement.width, c.width);
    EXPECT_EQ(placement.height, c.height);
    EXPECT_EQ(placement.position, c.position);
  }
}

}  // namespace
}  // namespace velkin
