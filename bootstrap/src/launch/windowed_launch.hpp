#pragma once
// The default launch: the installation runs on a worker thread behind the progress window.

#include "launch/launch_driver.hpp"
#include "update/install.hpp"
#include "window/progress_channel.hpp"
#include "window/window.hpp"

namespace velkin {

// Turns the updater's progress calls into window messages. Sends that fail because the window has
// closed are ignored: the worker carries on until the program ends.
class ChannelReporter final : public Reporter {
 public:
  // `echo`, when given, hears every call too (the launch's log, told what the console would show).
  explicit ChannelReporter(ProgressSender& sender, Reporter* echo = nullptr) : sender_(sender), echo_(echo) {}

  void stage(std::string_view text) override;
  void progress(std::uint64_t done, std::uint64_t total) override;
  void installed(std::string_view version, const std::filesystem::path& folder) override;
  void note(std::string_view text) override;

 private:
  ProgressSender& sender_;
  Reporter* echo_;
};

// The worker's whole job: install, and report a failure as the window's Failed message. The launch's
// log gets what a console launch would print.
void run_launch_worker(const LaunchInputs& inputs, const LaunchServices& services, ProgressSender sender);

// The rest of a windowed launch whose display went away while the window was open, in the console: the
// worker's remaining progress printed as the console flow prints it, then the console flow's end (the
// client started once, or the failure with status 1). Nothing is started again when the window had
// started the client; when the window had not yet started the worker, the console flow runs whole.
// Returns the exit status.
int finish_without_window(const LaunchInputs& inputs, const LaunchServices& services, DisplayLost lost,
                          ConsoleStreams console = {});

// Shows the window while a worker installs; falls back to the console flow when no window can be made.
// Returns the exit status.
int run_windowed_launch(const LaunchInputs& inputs, const LaunchServices& services = LaunchServices::release_server());

}  // namespace velkin
