#pragma once
// A launch from end to end: registration, the link, installation and the start of the client.

#include <filesystem>
#include <optional>
#include <string>

#include "launch/client.hpp"
#include "launch/launch_log.hpp"
#include "launch/link.hpp"
#include "launch/options.hpp"
#include "update/install.hpp"

namespace velkin {

// What a launch works with, derived once from the options and copied into whichever flow runs.
struct LaunchInputs {
  std::filesystem::path install_root;
  std::string base_url;
  Target target = Target::Player;
  std::optional<LaunchLink> link;  // none: no link text, or a rejected one
  LaunchLog* log = nullptr;        // the launch's log, living as long as the program; none when it could not be made
};

// The network side of a launch, replaceable by tests; the defaults talk to the release server.
struct LaunchServices {
  ManifestFetcher fetch_manifest;
  PackageFetcher fetch_package;
  RangeFetcher fetch_ranges;  // empty: packages only ever come whole
  // Opens the packages' first connections ahead of a first install (InstallOptions); empty: nothing opens.
  ConnectionOpener connect_ahead = {};
  static LaunchServices release_server();

  InstallOptions install_options() const {
    InstallOptions options;
    options.fetch_ranges = fetch_ranges;
    options.connect_ahead = connect_ahead;
    return options;
  }
};

// Runs a launch for the scanned options and returns the exit status.
int run_launch(const LaunchOptions& options);

// Turns the options into launch inputs: the link parsed (a rejected one reported on `console.err`
// and dropped), an "edit" link switching the target to the studio.
LaunchInputs launch_inputs(const LaunchOptions& options, const std::filesystem::path& install_root,
                           ConsoleStreams console = {});

// The console flow: the client beside the bootstrapper or an installation with printed progress,
// then the start of the client. Returns the exit status.
int run_console_launch(const LaunchInputs& inputs, const LaunchServices& services = LaunchServices::release_server(),
                       ConsoleStreams console = {});

// The console flow's end once the client's folder is known: "installed at", then `start_for_link`.
// Returns the exit status.
int finish_console_launch(const std::filesystem::path& folder, const LaunchInputs& inputs, ConsoleStreams console = {});

// The start of the client in `folder` for the link, or the note that there is none. Returns the exit status.
int start_for_link(const std::filesystem::path& folder, const LaunchInputs& inputs, ConsoleStreams console = {});

}  // namespace velkin
