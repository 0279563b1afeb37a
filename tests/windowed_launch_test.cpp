// Windowed launches of the built program on Xvfb (Mesa's software OpenGL) against nginx: the client
// started once and the window closing itself, the painted package and failure phases, the button
// (Cancel, Close, Play) clicked through xdotool, and the console flow when there is no display.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/demo_client.hpp"
#include "support/kept_bytes.hpp"
#include "support/launch_sandbox.hpp"
#include "support/nginx.hpp"
#include "support/xvfb.hpp"
#include "window/screen_rules.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Xvfb's screen is 1024 x 768 at content scale 1, so the centred window's top-left corner is here.
constexpr int window_x = (1024 - 500) / 2;
constexpr int window_y = (768 - 320) / 2;
// The middle of the button, in window coordinates.
constexpr int button_x = 250, button_y = 287;

const std::string ticket = "T1cket-s3cret";
const std::string play_link = "velkin-player:launchmode:play+gameinfo:" + ticket + "+placeid:7";

std::uint32_t hex(Rgb rgb) { return std::uint32_t{rgb.r} << 16 | rgb.g << 8 | rgb.b; }
std::uint32_t pixel(const Screenshot& shot, int x, int y) { return shot.at(window_x + x, window_y + y); }

bool any_pixel(const Screenshot& shot, int left, int top, int right, int bottom,
               const std::function<bool(std::uint32_t)>& test) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (test(pixel(shot, x, y))) return true;
    }
  }
  return false;
}

bool dark(std::uint32_t c) { return (c >> 16) < 90 && ((c >> 8) & 0xFF) < 90 && (c & 0xFF) < 90; }
bool reddish(std::uint32_t c) { return (c >> 16) > 200 && ((c >> 8) & 0xFF) < 130 && (c & 0xFF) < 130; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class WindowedLaunch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XvfbServer::available() || !NginxServer::available() || !have_program("xdotool")) return;
    display_ = new XvfbServer();
    server_ = new ReleaseServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete display_;
    server_ = nullptr;
    display_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb, xwd, xdotool or nginx is not installed";
    // The pointer of the last test must not hover over this one's button.
    xdotool({"mousemove", "0", "0"});
  }

  // The program under test in the sandbox, on the test display, without waiting for it.
  std::unique_ptr<BackgroundProcess> launch(const std::vector<std::string>& arguments, Environment changes = {}) const {
    std::vector<std::string> argv{sandbox_.bootstrapper().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Environment environment = sandbox_.environment();
    environment["DISPLAY"] = display_->display();
    for (auto& [name, value] : changes) environment[name] = std::move(value);
    return std::make_unique<BackgroundProcess>(argv, environment);
  }

  static void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    ProcessOptions options;
    options.environment = {{"DISPLAY", display_->display()}};
    const auto result = run_process(arguments, options);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  static void click_button() {
    xdotool({"mousemove", std::to_string(window_x + button_x), std::to_string(window_y + button_y), "click", "1"});
  }

  // Screenshots until one shows what `painted` looks for, up to 20 s.
  static std::optional<Screenshot> screenshot_when(const std::function<bool(const Screenshot&)>& painted) {
    return screenshot_when(display_->display(), painted);
  }
  static std::optional<Screenshot> screenshot_when(const std::string& display,
                                                   const std::function<bool(const Screenshot&)>& painted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = take_screenshot(display);
      if (shot && painted(*shot)) return shot;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  static inline XvfbServer* display_ = nullptr;
  static inline ReleaseServer* server_ = nullptr;
  LaunchSandbox sandbox_;
};

TEST_F(WindowedLaunch, AnEditLinkStartsTheStudioOnceAndTheWindowClosesItself) {
  const std::string link = "velkin-player:launchmode:edit+authcode:Auth-c0de+gameinfo:" + ticket + "+placeid:7";
  const auto program = launch({"--base", server_->base_url(), "--target", "player", link});
  ASSERT_EQ(program->wait(30s), 0) << program->output() << program->errors();

  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record) << program->output() << program->errors();
  EXPECT_EQ(record->working_folder, sandbox_.version_folder().string());
  EXPECT_THAT(record->arguments, ::testing::ElementsAre("--app", "--studioAuthCode", "Auth-c0de",
                                                        "--authenticationTicket", ticket, "--placeId", "7"));
  const std::string out = program->output();
  EXPECT_TRUE(out.starts_with("install root: " + sandbox_.install_root().string() + "\n")) << out;
  EXPECT_EQ(count(out, "started\n"), 1u) << out;
  EXPECT_EQ(count(out, "demo client started in "), 1u) << out;
  EXPECT_EQ(program->errors(), "");
  for (const auto& secret : {ticket, std::string("Auth-c0de")}) EXPECT_THAT(out, Not(HasSubstr(secret)));
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxStudio64.manifest"));
}

TEST_F(WindowedLaunch, ThePackagePhaseIsPaintedAndCancelEndsTheProgram) {
  const auto program = launch({"--base", server_->slow_base_url(), play_link});
  // The bootstrapper and client packages come quickly; the content package holds the window here.
  const Manifest& manifest = server_->manifest("LinuxPlayer64");
  std::uint64_t total = 0;
  for (const auto& entry : manifest.entries) total += entry.size;
  const int fill_end =
      24 + static_cast<int>(452.0 * double(manifest.entries[0].size + manifest.entries[1].size) / double(total));
  const auto shot =
      screenshot_when([&](const Screenshot& s) { return pixel(s, fill_end - 3, 252) == hex(colour::progress_blue); });
  ASSERT_TRUE(shot) << program->output() << program->errors();

  EXPECT_EQ(pixel(*shot, 3, 3), 0xFFFFFFu) << "white background";
  EXPECT_EQ(pixel(*shot, 496, 230), 0xFFFFFFu);
  EXPECT_EQ(pixel(*shot, 30, 252), hex(colour::progress_blue));
  EXPECT_EQ(pixel(*shot, fill_end + 3, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 472, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 195, 275), hex(colour::button_face));
  EXPECT_EQ(pixel(*shot, 305, 300), hex(colour::button_face));
  EXPECT_TRUE(any_pixel(*shot, 150, 203, 350, 218, dark)) << "status line in ink";
  EXPECT_FALSE(any_pixel(*shot, 0, 180, 500, 320, reddish));
  ASSERT_EQ(program->wait(0ms), std::nullopt) << "still installing";

  click_button();
  EXPECT_EQ(program->wait(10s), 0) << program->errors();
  EXPECT_THAT(program->output(), Not(HasSubstr("started")));
  EXPECT_FALSE(fs::exists(sandbox_.version_folder() / "LinuxPlayer64.manifest")) << "the install was cut off";
  EXPECT_FALSE(fs::exists(sandbox_.client_record()));

  // The next launch finds the version incomplete and installs it again.
  const auto next = sandbox_.run({"--console", "--base", server_->base_url()});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr("\nUpgrading Velkin ...\n"));
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxPlayer64.manifest"));
}

// Cancel during the download ends the program as before, and what had arrived stays: the next launch
// fetches only the rest of the package in progress and nothing of the packages already unpacked.
TEST_F(WindowedLaunch, CancelDuringTheDownloadKeepsWhatArrivedForTheNextLaunch) {
  const Manifest& manifest = server_->manifest("LinuxPlayer64");
  const ManifestEntry& content = manifest.entries.at(2);
  ASSERT_EQ(content.name, "content");
  const fs::path root = sandbox_.install_root();
  const auto program = launch({"--base", server_->slow_base_url(), play_link});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (held_by_partial(root, content.hash, content.size) < (512 << 10) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(program->wait(0ms), std::nullopt) << "still installing";
  click_button();
  EXPECT_EQ(program->wait(10s), 0) << program->errors();
  EXPECT_FALSE(fs::exists(sandbox_.client_record()));
  EXPECT_FALSE(fs::exists(sandbox_.version_folder() / "LinuxPlayer64.manifest"));
  const std::uint64_t kept = held_by_partial(root, content.hash, content.size);
  EXPECT_GE(kept, 512u << 10);

  std::this_thread::sleep_for(300ms);  // nginx logs the request that was cut off once it notices
  const std::size_t before = server_->nginx().sent().size();
  const auto next = sandbox_.run({"--console", "--base", server_->base_url()});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxPlayer64.manifest"));
  auto sent = server_->nginx().sent();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  const auto bytes_of = [&](const std::string& package) {
    return sent_bytes(sent, fmt::format("/{}/{}.zip ", launch_release_version, package));
  };
  EXPECT_EQ(bytes_of("content"), content.size - kept);
  EXPECT_EQ(bytes_of("bootstrapper"), 0u);
  EXPECT_EQ(bytes_of("client"), 0u);
}

TEST_F(WindowedLaunch, AFailedInstallIsShownInRedStartsNothingAndCloseEndsTheProgram) {
  const auto program = launch({"--base", server_->broken_hash_base_url(), play_link});
  const auto shot = screenshot_when([](const Screenshot& s) { return pixel(s, 30, 252) == hex(colour::error_red); });
  ASSERT_TRUE(shot) << program->output() << program->errors();
  EXPECT_TRUE(any_pixel(*shot, 100, 203, 400, 218, reddish)) << "status line in red";
  EXPECT_FALSE(any_pixel(*shot, 100, 203, 400, 218, dark));
  EXPECT_EQ(pixel(*shot, 472, 252), hex(colour::track_grey));
  EXPECT_EQ(pixel(*shot, 195, 275), hex(colour::button_face));
  EXPECT_EQ(pixel(*shot, 3, 3), 0xFFFFFFu);
  EXPECT_EQ(program->wait(500ms), std::nullopt) << "the window stays open";

  click_button();
  EXPECT_EQ(program->wait(10s), 0) << program->errors();
  EXPECT_THAT(program->output(), Not(HasSubstr("started")));
  EXPECT_FALSE(fs::exists(sandbox_.client_record()));
}

TEST_F(WindowedLaunch, AFailedLaunchNamesItsLogWhichHoldsWhatTheConsoleWouldHaveShown) {
  const auto program = launch({"--base", server_->broken_manifest_base_url(), play_link});
  // The caption strip below the button holds grey text ("log: ...") only after the failure: a broken
  // manifest leaves no byte count to show there.
  const auto caption = [](std::uint32_t c) { return (c >> 16) < 200 && (c >> 16) > 60 && !reddish(c); };
  const auto shot = screenshot_when([&](const Screenshot& s) {
    return pixel(s, 3, 3) == 0xFFFFFFu && any_pixel(s, 100, 203, 400, 218, reddish);
  });
  ASSERT_TRUE(shot) << program->output() << program->errors();
  EXPECT_TRUE(any_pixel(*shot, 20, 311, 480, 319, caption)) << "the log's place is shown";
  click_button();
  EXPECT_EQ(program->wait(10s), 0) << program->errors();

  const std::vector<fs::path> logs = sandbox_.logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = read_test_file(logs.front());
  EXPECT_THAT(log, HasSubstr("] install root: " + sandbox_.install_root().string() + "\n"));
  EXPECT_THAT(log, HasSubstr("] Connecting to Velkin...\n"));
  EXPECT_THAT(log, HasSubstr("] install failed: could not fetch the manifest has no version\n"));
  EXPECT_THAT(log, HasSubstr("] launch ended with status 0 after "));
  EXPECT_THAT(log, Not(HasSubstr(ticket)));
}

TEST_F(WindowedLaunch, WithoutALinkPlayOpensTheGamesPageOnce) {
  const fs::path opened = sandbox_.folder() / "opened";
  const fs::path opener = sandbox_.folder() / "wrappers/xdg-open";
  write_test_file(opener, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n", opened.string()));
  fs::permissions(opener, fs::perms(0755));

  // Trailing slashes on the base leave the games page as it is; nginx merges them in the downloads.
  const auto program = launch({"--base", server_->base_url() + "//"},
                              {{"PATH", opener.parent_path().string() + ":" + std::getenv("PATH")}});
  // "ready, version version-e2e-launch-test-linux" is far wider than every stage line before it.
  const auto ready = screenshot_when(
      [](const Screenshot& s) { return pixel(s, 3, 3) == 0xFFFFFFu && any_pixel(s, 80, 203, 140, 218, dark); });
  ASSERT_TRUE(ready) << program->output() << program->errors();
  EXPECT_EQ(pixel(*ready, 472, 252), hex(colour::progress_blue)) << "the whole track is filled";
  EXPECT_EQ(program->wait(300ms), std::nullopt) << "the window waits for the user";

  click_button();
  EXPECT_EQ(program->wait(10s), 0) << program->errors();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_test_file(opened), server_->base_url() + "/games\n");
  EXPECT_FALSE(fs::exists(sandbox_.client_record()));
}

// The X server ends during the download (as when the user logs out): the install finishes without the
// window, the client starts once, and the launch ends as the console flow ends.
TEST_F(WindowedLaunch, WhenTheDisplayGoesAwayTheInstallFinishesInTheConsoleAndTheClientStartsOnce) {
  auto own_display = std::make_unique<XvfbServer>();
  const auto program = launch({"--base", server_->slow_base_url(), play_link}, {{"DISPLAY", own_display->display()}});
  // The content package arrives slowly: the window is painting its progress when the display goes.
  const auto downloading = screenshot_when(
      own_display->display(), [](const Screenshot& s) { return pixel(s, 30, 252) == hex(colour::progress_blue); });
  ASSERT_TRUE(downloading) << program->output() << program->errors();
  ASSERT_EQ(program->wait(0ms), std::nullopt) << "still installing";
  own_display.reset();

  ASSERT_EQ(program->wait(60s), 0) << program->output() << program->errors();
  EXPECT_EQ(program->errors(), "no window (the connection to the display was lost), carrying on without one\n");
  const std::string out = program->output();
  const std::string version_folder = sandbox_.version_folder().string();
  EXPECT_THAT(out, HasSubstr("Configuring Velkin...\nready: " + std::string(launch_release_version) +
                             "\ninstalled at: " + version_folder + "\n\nlaunching " + version_folder +
                             "/VelkinPlayerBeta --app --authenticationTicket ******** --placeId 7\n"));
  EXPECT_EQ(count(out, "demo client started in "), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr(ticket)));
  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record) << out;
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--app", "--authenticationTicket", ticket, "--placeId", "7"}));
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxPlayer64.manifest"));

  // The log tells the same story once, to its end: the install as the worker wrote it, the client's start
  // as the console showed it, and the status the launch ended with.
  const std::vector<fs::path> logs = sandbox_.logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = read_test_file(logs.front());
  for (const std::string& line : std::vector<std::string>{"Configuring Velkin...\n", "] ready: " + std::string(launch_release_version) + "\n",
                                 "] installed at: " + version_folder + "\n",
                                 "] launching " + version_folder + "/VelkinPlayerBeta --app --authenticationTicket ******** --placeId 7\n",
                                 "] no window (the connection to the display was lost), carrying on without one\n",
                                 "] launch ended with status 0 after "}) {
    EXPECT_EQ(count(log, line), 1u) << line << " in\n" << log;
  }
  EXPECT_EQ(count(log, "100%"), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr(ticket)));
}

// Without any display the same program carries on as a console launch.
class HeadlessLaunch : public testing::ReleaseServerSuite {};

TEST_F(HeadlessLaunch, WithoutADisplayTheLaunchFinishesInTheConsole) {
  const auto result = sandbox_.run({"--base", server_->base_url(), play_link});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.err.starts_with("no window (") && result.err.ends_with("), carrying on without one\n"))
      << result.err;
  EXPECT_EQ(count(result.err, "\n"), 1u) << result.err;
  const std::string version_folder = sandbox_.version_folder().string();
  EXPECT_THAT(result.out, HasSubstr("\nConnecting to Velkin...\nInstalling Velkin ...\n"));
  EXPECT_THAT(result.out, HasSubstr("\ninstalled at: " + version_folder + "\n\nlaunching " + version_folder +
                                    "/VelkinPlayerBeta --app --authenticationTicket ******** --placeId 7\n"));
  EXPECT_THAT(result.out, Not(HasSubstr(ticket)));
  const auto record = wait_for_demo_record(sandbox_.client_record());
  ASSERT_TRUE(record) << result.out;
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--app", "--authenticationTicket", ticket, "--placeId", "7"}));
}

}  // namespace
}  // namespace velkin::testing
