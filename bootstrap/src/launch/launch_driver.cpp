#include "launch/launch_driver.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/registration.hpp"
#include "launch/console_reporter.hpp"
#include "launch/windowed_launch.hpp"
#include "release/install_layout.hpp"
#include "update/fetch.hpp"
#include "update/self_replace.hpp"
#include "update/install_root.hpp"

namespace velkin {

LaunchServices LaunchServices::release_server() {
  return {[](std::string_view base, Target target) { return velkin::fetch_manifest(base, target); },
          [](std::string_view base, std::string_view version, std::string_view package, std::uint64_t size,
             PartialDownload* partial, std::stop_token stop) {
            return velkin::fetch_package(base, version, package, size, partial, std::move(stop));
          },
          [](std::string_view base, std::string_view version, std::string_view package, std::uint64_t size,
             std::span<const ByteRange> ranges, PartialDownload& partial, std::stop_token stop) {
            return velkin::fetch_package_ranges(base, version, package, size, ranges, partial, std::move(stop));
          },
          [](std::string_view base) -> std::shared_ptr<void> { return open_package_connections(base); }};
}

LaunchInputs launch_inputs(const LaunchOptions& options, const std::filesystem::path& install_root,
                           ConsoleStreams console) {
  LaunchInputs inputs{install_root, options.base_url, options.target, std::nullopt};
  if (options.link.empty()) return inputs;
  auto link = parse_launch_link(options.link);
  if (!link) {
    // The refused address is the link's own text: shown, but never as terminal controls.
    print(console.err, "bad launch link: {}\n", printable(link.error().display()));
    return inputs;
  }
  if (ascii_iequals(link->launch_mode, "edit")) inputs.target = Target::Studio;
  inputs.link = std::move(*link);
  return inputs;
}

namespace {

// The launch's log, with standard output and error copied into it from now on. Never freed: stdio
// flushes the copying streams when the program ends, after every destructor has run.
LaunchLog* start_launch_log(const std::filesystem::path& root) {
  static LaunchLog* log = nullptr;
  log = LaunchLog::open(logs_folder(root), std::chrono::system_clock::now(), static_cast<int>(::getpid())).release();
  if (log != nullptr) copy_standard_streams_to(*log);
  return log;
}

}  // namespace

int run_launch(const LaunchOptions& options) {
  const auto root = install_root();
  // When no candidate could be made or passed the ownership rule, install_root names the first one all the
  // same; one that exists and that another user controls is not used for anything, not even the log.
  if (const auto why = unsafe_install_root(root)) {
    print(stderr, "not using {}: {}\n", printable(root.native()), *why);
    return 1;
  }
  LaunchLog* log = start_launch_log(root);
  register_schemes(root);
  print(stdout, "install root: {}\n", root.native());
  LaunchInputs inputs = launch_inputs(options, root);
  inputs.log = log;
  const int status = options.console ? run_console_launch(inputs) : run_windowed_launch(inputs);
  if (log != nullptr) log->end(status);
  return status;
}

int run_console_launch(const LaunchInputs& inputs, const LaunchServices& services, ConsoleStreams console) {
  std::filesystem::path folder;
  if (const auto beside = client_beside_bootstrapper(inputs.target, console.err)) {
    print(console.out, "using the client beside the bootstrapper\n");
    folder = beside->has_parent_path() ? beside->parent_path() : inputs.install_root;
  } else {
    ConsoleReporter reporter(console.out, inputs.log);
    auto installed = install(inputs.install_root, inputs.target, inputs.base_url, services.fetch_manifest,
                             services.fetch_package, reporter, replace_bootstrapper, services.install_options());
    if (!installed) {
      std::fflush(console.out);
      // Error texts carry addresses, versions and package names from the server: never terminal controls.
      print(console.err, "install failed: {}\n", printable(installed.error().display()));
      return 1;
    }
    folder = std::move(*installed);
  }
  return finish_console_launch(folder, inputs, console);
}

int finish_console_launch(const std::filesystem::path& folder, const LaunchInputs& inputs, ConsoleStreams console) {
  // The folder is named after the server's version.
  print(console.out, "installed at: {}\n", printable(folder.native()));
  return start_for_link(folder, inputs, console);
}

int start_for_link(const std::filesystem::path& folder, const LaunchInputs& inputs, ConsoleStreams console) {
  if (!inputs.link) {
    print(console.out, "no launch link given, stopping here\n");
    return 0;
  }
  return launch_in_folder(folder, inputs.target, *inputs.link, console);
}

}  // namespace velkin
