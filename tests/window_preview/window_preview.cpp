// Opens the progress window with a scripted launch, for end-to-end tests and screenshots.
//   velkin_window_preview package|failed|ready|play
// package: installing, 7.4 of 12.3 MB done; stays open until closed.
// failed:  the install failed part-way; stays open until closed.
// ready:   ready with a launcher; closes itself after the launcher ran.
// play:    ready without a link; stays open and offers the games page.
// Prints "opened" once the window is open, "launched" when the launcher runs and "closed <ms>" (time from
// the launcher to the window's end) when it has closed; "no window (<error>)" on standard error otherwise.

#include <chrono>
#include <cstdio>
#include <string_view>

#include "release/channels.hpp"
#include "window/window.hpp"

namespace {

using velkin::ProgressSender;
namespace message = velkin::message;

void script(std::string_view scenario, ProgressSender& sender) {
  sender.send(message::Status{"Installing Velkin ..."});
  if (scenario == "package") {
    sender.send(message::Progress{7759462, 12897484});
  } else if (scenario == "failed") {
    sender.send(message::Progress{3145728, 12897484});
    sender.send(message::Failed{"could not fetch https://velkin.games/deploy/version-2.4.1-linux-shaders.zip"});
  } else {
    sender.send(message::Progress{12897484, 12897484});
    sender.send(message::Ready{"version-2.4.1-linux"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view scenario = argc > 1 ? argv[1] : "package";
  auto [sender, receiver] = velkin::make_progress_channel();
  std::chrono::steady_clock::time_point launched_at;

  velkin::WindowStart start;
  start.messages = std::move(receiver);
  start.base_url = velkin::default_base_url();
  start.no_link = scenario == "play";
  if (!start.no_link) {
    start.launcher = [&launched_at](const std::filesystem::path&) {
      launched_at = std::chrono::steady_clock::now();
      std::puts("launched");
      std::fflush(stdout);
    };
  }
  start.on_open = [&sender, scenario] {
    std::puts("opened");
    std::fflush(stdout);
    script(scenario, sender);
  };

  const auto result = velkin::run_window(std::move(start));
  if (!result) {
    std::fprintf(stderr, "no window (%s)\n", result.error().c_str());
    return 3;
  }
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched_at);
  std::printf("closed %lld\n", static_cast<long long>(lasted.count()));
  return 0;
}
