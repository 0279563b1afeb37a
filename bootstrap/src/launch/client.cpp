#include "launch/client.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/run_safety.hpp"
#include "base/text.hpp"
#include "update/content_check.hpp"

namespace velkin {
namespace {

constexpr std::array<std::string_view, 2> secret_options{"--authenticationTicket", "--studioAuthCode"};

bool is_secret_option(std::string_view argument) {
  return std::ranges::find(secret_options, argument) != secret_options.end();
}

// Whether the folder and the executable in it are safe to start: neither may be controlled by another user,
// who could otherwise plant a client that receives the user's ticket. Says why not on `err`.
bool safe_to_start(const fs::path& folder, const fs::path& executable, std::FILE* err) {
  for (const fs::path& path : {folder, executable}) {
    if (const auto why = unsafe_to_run_from(path)) {
      print(err, "not using {}: {}\n", printable(path.native()), *why);
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> client_arguments(const LaunchLink& link) {
  std::vector<std::string> arguments{"--app"};
  for (const PassedValue& passed : passed_values(link)) {
    arguments.emplace_back(passed.option);
    arguments.push_back(*passed.value);
  }
  return arguments;
}

std::string masked_command_line(std::span<const std::string> arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    // Masking whatever follows a secret option hides every secret, whatever the other values hold.
    line += i > 0 && is_secret_option(arguments[i - 1]) ? secret_mask : std::string_view(arguments[i]);
  }
  return line;
}

std::expected<void, std::error_code> start_client(const fs::path& executable, std::span<const std::string> arguments,
                                                  const fs::path& folder) {
  std::fflush(nullptr);
  return start_detached(executable, arguments, folder);
}

std::optional<fs::path> client_beside_bootstrapper(Target target, std::FILE* err) {
  std::vector<fs::path> candidates;
  if (const auto executable = running_executable(); executable && executable->has_parent_path()) {
    candidates.push_back(executable->parent_path());
  }
  std::error_code error;
  if (auto current = fs::current_path(error); !error && (candidates.empty() || current != candidates.front())) {
    candidates.push_back(std::move(current));
  }
  for (const auto& folder : candidates) {
    fs::path client = folder / launch_executable(target);
    if (!is_regular_file_following(client) || !safe_to_start(folder, client, err)) continue;
    if (check_content(folder)) return client;
  }
  return std::nullopt;
}

void start_installed_client(const fs::path& installed_folder, const LaunchLink& link, Target target,
                            ConsoleStreams console) {
  fs::path folder = installed_folder;
  std::optional<fs::path> executable;
  if (fs::path candidate = folder / launch_executable(target);
      is_regular_file_following(candidate) && safe_to_start(folder, candidate, console.err)) {
    executable = std::move(candidate);
  } else if ((executable = client_beside_bootstrapper(target, console.err))) {
    folder = executable->parent_path();
  }
  if (!executable) {
    print(console.err, "nothing is installed to start\n");
    return;
  }
  if (const auto started = start_client(*executable, client_arguments(link), folder); !started) {
    print(console.err, "could not start: {}\n", os_error_text(started.error()));
    return;
  }
  print(console.out, "started\n");
}

int launch_in_folder(const fs::path& folder, Target target, const LaunchLink& link, ConsoleStreams console) {
  const fs::path executable = folder / launch_executable(target);
  if (!is_regular_file_following(executable)) {
    // The folder is named after the server's version: shown, but never as terminal controls.
    print(console.err, "{} is not there\n", printable(executable.native()));
    return 1;
  }
  if (!safe_to_start(folder, executable, console.err)) return 1;
  const std::vector<std::string> arguments = client_arguments(link);
  // The values come from a link and the folder is named by the server: shown, but never as terminal controls.
  print(console.out, "\nlaunching {} {}\n", printable(executable.native()), printable(masked_command_line(arguments)));
  if (const auto started = start_client(executable, arguments, folder); !started) {
    print(console.err, "could not start: {}\n", os_error_text(started.error()));
    return 1;
  }
  print(console.out, "started\n");
  return 0;
}

}  // namespace velkin
