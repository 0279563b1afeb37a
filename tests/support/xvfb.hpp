#pragma once
// A virtual X display for tests that open windows, screenshots of it, and programs left running beside
// the test (a window under test) until the test is done with them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.hpp"

namespace velkin::testing {

// Xvfb with one 1024 x 768 screen of depth 24, on a display number that the server picks itself
// (-displayfd), so parallel tests never collide. Constructed only when it is ready for clients.
class XvfbServer {
 public:
  // With `xft_dpi`, the desktop's font resolution (Xft.dpi, what toolkits take their content scale from:
  // 192 is scale 2) is set for as long as the server lives. Throws std::runtime_error when the server
  // does not come up.
  explicit XvfbServer(int xft_dpi = 0);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }

  static bool available();

 private:
  pid_t pid_ = -1;
  std::string display_;
  void* settings_client_ = nullptr;  // the X connection that holds the resources (the server would drop
                                     // them when its last client leaves)
};

// A screen image; pixels are 0xRRGGBB, row by row from the top-left corner.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
};

// Reads an XWD file of a true-colour screen; nothing when it is something else.
std::optional<Screenshot> parse_xwd(std::string_view bytes);

// The whole screen of the display, by xwd; nothing when xwd fails.
std::optional<Screenshot> take_screenshot(const std::string& display);

// A program running beside the test with some environment variables changed (nullopt: unset); its
// standard output and error go to files. Whatever still runs at the end is killed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& environment);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits up to `limit` for the program to end: its exit status (128 + signal when killed), or nothing
  // while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Kills the program at once (SIGKILL), as a power cut or the system would, and waits for it to end: its
  // exit status (137 when the kill ended it).
  int kill();
  std::string output() const;
  std::string errors() const;

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace velkin::testing
