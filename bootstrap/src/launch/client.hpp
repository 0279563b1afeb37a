#pragma once
// Starting the client of a target for a launch link: its command line, where its executable is found,
// and the two start procedures of the launch flows. The client is never waited for.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launch/link.hpp"
#include "release/channels.hpp"

namespace velkin {

// Where the start procedures print their lines; standard output and standard error unless a test
// hands in other streams.
struct ConsoleStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// What the launching line shows in place of the launch ticket and the studio code.
inline constexpr std::string_view secret_mask = "********";

// "--app", then the option-and-value pairs that the link provides, in their fixed order.
std::vector<std::string> client_arguments(const LaunchLink& link);

// The arguments joined by spaces as the launching line shows them, secrets replaced by `secret_mask`.
std::string masked_command_line(std::span<const std::string> arguments);

// Starts the open executable (named `shown_as`) with these arguments in `folder` as an independent process
// (our environment and standard streams, no shell) and returns without waiting. Our pending output is
// flushed first so that it comes before the client's.
std::expected<void, std::error_code> start_client(int executable, const std::filesystem::path& shown_as,
                                                  std::span<const std::string> arguments,
                                                  const std::filesystem::path& folder);

// The target's client sitting in the bootstrapper's own folder, or else in the current folder, with the
// content it needs beside it. A folder or client that another user controls (see unsafe_to_run_from, access
// lists included) is passed over with a line on `err` saying why.
std::optional<std::filesystem::path> client_beside_bootstrapper(Target target, std::FILE* err = stderr);

// The window's launcher action: starts the target's client from the folder the installation produced, or
// else the one beside the bootstrapper, and reports "started" or why not. Never waits for the client. An
// installed folder or client that another user controls, or a version folder whose Versions folder or
// install root another user controls, is passed over, as if absent, with a line saying why. The file
// checked is the file started.
void start_installed_client(const std::filesystem::path& installed_folder, const LaunchLink& link, Target target,
                            ConsoleStreams console = {});

// The console flow's start: shows the (masked) command line, starts the target's client from `folder`
// and returns the exit status the program should end with (0 started, 1 not). A client that another user
// controls, or whose folders up to the install root another user controls, is never started: a line says
// why and the status is 1.
int launch_in_folder(const std::filesystem::path& folder, Target target, const LaunchLink& link,
                     ConsoleStreams console = {});

}  // namespace velkin
