#include "launch/windowed_launch.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "launch/console_reporter.hpp"
#include "launch/launch_log.hpp"
#include "update/self_replace.hpp"
#include "window/window.hpp"

namespace velkin {

void ChannelReporter::stage(std::string_view text) {
  if (echo_ != nullptr) echo_->stage(text);
  sender_.send(message::Status{std::string(text)});
}

void ChannelReporter::note(std::string_view text) {
  if (echo_ != nullptr) echo_->note(text);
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
  if (inputs.log != nullptr) echo.emplace(inputs.log->stream(), inputs.log);
  ChannelReporter reporter(sender, echo ? &*echo : nullptr);
  auto installed = install(inputs.install_root, inputs.target, inputs.base_url, services.fetch_manifest,
                           services.fetch_package, reporter, replace_bootstrapper, services.install_options());
  // The log says what the console flow would print, escaped the same way: the folder is named after the
  // server's version and error texts carry its addresses and names, and `cat` of a log must not run them
  // as terminal controls. The window shows the text itself, which it never interprets.
  if (installed) {
    if (inputs.log != nullptr) print(inputs.log->stream(), "installed at: {}\n", printable(installed->native()));
    return;
  }
  const std::string text = installed.error().display();
  if (inputs.log == nullptr) {
    sender.send(message::Failed{text});
    return;
  }
  print(inputs.log->stream(), "install failed: {}\n", printable(text));
  std::fflush(inputs.log->stream());
  sender.send(message::Failed{text, inputs.log->path().string()});
}

int finish_without_window(const LaunchInputs& inputs, const LaunchServices& services, DisplayLost lost,
                          ConsoleStreams console) {
  if (!lost.opened) return run_console_launch(inputs, services, console);
  if (lost.client_started) return 0;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> failure;
  if (const auto* ready = std::get_if<phase::Ready>(&lost.phase)) folder = ready->folder;
  if (const auto* failed = std::get_if<phase::Failed>(&lost.phase)) failure = failed->message;
  // The worker goes on installing; its messages now go to the console. It always ends with Ready or
  // Failed, and nothing follows either. It writes them into the log itself, its failure or the installed
  // folder included, so only standard output's copy is left out meanwhile: the retry lines of its
  // downloads come through standard error alone.
  const auto copy_console = [&](LaunchLog::Source source, bool copied) {
    if (inputs.log != nullptr) inputs.log->copy_console(source, copied);
  };
  copy_console(LaunchLog::Source::Output, false);
  ConsoleReporter reporter(console.out);
  while (!folder && !failure) {
    auto pending = lost.messages.take_pending();
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (ProgressMessage& message : pending) {
      std::visit(Overloaded{
                     [&](message::Status& status) { reporter.stage(status.text); },
                     [&](message::Progress& progress) { reporter.progress(progress.done, progress.total); },
                     [&](message::Ready& ready) {
                       reporter.installed(ready.version, ready.folder);
                       folder = std::move(ready.folder);
                     },
                     [&](message::Failed& failed) { failure = std::move(failed.message); },
                 },
                 message);
      if (folder || failure) break;
    }
  }
  if (failure) {
    std::fflush(console.out);
    copy_console(LaunchLog::Source::Errors, false);
    // Error texts carry addresses, versions and package names from the server: never terminal controls.
    print(console.err, "install failed: {}\n", printable(*failure));
    std::fflush(console.err);
    copy_console(LaunchLog::Source::Errors, true);
  } else {
    print(console.out, "installed at: {}\n", printable(folder->native()));
  }
  std::fflush(console.out);
  // From here on the log has what the console shows.
  copy_console(LaunchLog::Source::Output, true);
  if (failure) return 1;
  return start_for_link(*folder, inputs, console);
}

int run_windowed_launch(const LaunchInputs& inputs, const LaunchServices& services) {
  auto [sender, receiver] = make_progress_channel();

  WindowStart start{std::move(receiver), inputs.base_url, std::nullopt, !inputs.link.has_value(), {}, {}};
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

  // The display going away while the window is open (the X server ends, the user logs out) leaves the
  // install running: it finishes in the console, and the launch ends as the console flow ends.
  start.on_display_lost = [&inputs, &services](DisplayLost lost) {
    print(stderr, "no window ({}), carrying on without one\n", lost.error);
    const int status = finish_without_window(inputs, services, std::move(lost));
    std::fflush(nullptr);
    if (inputs.log != nullptr) inputs.log->end(status);
    std::_Exit(status);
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
