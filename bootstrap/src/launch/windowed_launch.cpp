#include "launch/windowed_launch.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "launch/console_reporter.hpp"
#include "window/window.hpp"

namespace velkin {

void ChannelReporter::stage(std::string_view text) {
  if (echo_ != nullptr) echo_->stage(text);
  sender_.send(message::Status{std::string(text)});
}

void ChannelReporter::progress(std::uint64_t done, std::uint64_t total) {
  if (echo_ != nullptr) echo_->progress(done, total);
  sender_.send(message::Progress{done, total});
}

void ChannelReporter::installed(std::string_view version, const std::filesystem::path& folder) {
  if (echo_ != nullptr) echo_->installed(version, folder);
  sender_.send(message::Ready{std::string(version), folder});
}

void run_launch_worker(const LaunchInputs& inputs, const LaunchServices& services, ProgressSender sender) {
  std::optional<ConsoleReporter> echo;
  if (inputs.log != nullptr) echo.emplace(inputs.log->stream());
  ChannelReporter reporter(sender, echo ? &*echo : nullptr);
  auto installed = install(inputs.install_root, inputs.target, inputs.base_url, services.fetch_manifest,
                           services.fetch_package, reporter);
  if (installed) {
    if (inputs.log != nullptr) print(inputs.log->stream(), "installed at: {}\n", installed->native());
    return;
  }
  const std::string text = installed.error().display();
  if (inputs.log == nullptr) {
    sender.send(message::Failed{text});
    return;
  }
  print(inputs.log->stream(), "install failed: {}\n", text);
  std::fflush(inputs.log->stream());
  sender.send(message::Failed{text, inputs.log->path().string()});
}

int run_windowed_launch(const LaunchInputs& inputs, const LaunchServices& services) {
  auto [sender, receiver] = make_progress_channel();

  WindowStart start{std::move(receiver), inputs.base_url, std::nullopt, !inputs.link.has_value(), {}};
  if (inputs.link) {
    start.launcher = [link = *inputs.link, target = inputs.target](const std::filesystem::path& folder) {
      start_installed_client(folder, link, target);
    };
  }
  // The worker starts only once the window is really open: a window that cannot be made leads to the
  // console flow, and the two must never install side by side.
  start.on_open = [&inputs, &services, &sender] {
    // Shared so that the failure below can still be reported when the thread never came to be.
    auto worker_sender = std::make_shared<ProgressSender>(std::move(sender));
    try {
      std::thread([inputs, services, worker_sender] {
        run_launch_worker(inputs, services, std::move(*worker_sender));
      }).detach();
    } catch (const std::system_error& error) {
      const std::string text = fmt::format("could not start the installation: {}", error.code().message());
      print(stderr, "{}\n", text);
      worker_sender->send(message::Failed{text});
    }
  };

  if (auto shown = run_window(std::move(start)); !shown) {
    print(stderr, "no window ({}), carrying on without one\n", shown.error());
    return run_console_launch(inputs, services);
  }
  // The program ends now, with the worker wherever it stands: a cut-off install is completed by the
  // next launch, and a cut-off self-replacement leaves the old launcher in place.
  return 0;
}

}  // namespace velkin
