#include "launch/client.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/run_safety.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "release/install_layout.hpp"
#include "update/content_check.hpp"

namespace velkin {
namespace {

constexpr std::array<std::string_view, 2> secret_options{"--authenticationTicket", "--studioAuthCode"};

bool is_secret_option(std::string_view argument) {
  return std::ranges::find(secret_options, argument) != secret_options.end();
}

void refuse(std::FILE* err, const fs::path& path, std::string_view why) {
  print(err, "not using {}: {}\n", printable(path.native()), why);
}

// The client opened for its start, when nobody but the user controls it or the folders its start depends
// on: its own folder and, for an installed version, the Versions folder and the install root above it
// (where a sticky folder is safe). Another user who could would plant a client that receives the user's
// ticket. The checks are made on the opened file, and that file is what gets started: a client swapped in
// after the check is never the one that runs. Says why not on `err`.
std::optional<UniqueFd> open_safe_client(const fs::path& folder, const fs::path& executable, std::FILE* err) {
  if (const auto why = unsafe_to_run_from(folder)) {
    refuse(err, folder, *why);
    return std::nullopt;
  }
  if (const auto root = install_root_of_version_folder(folder)) {
    for (const fs::path& above : {folder.parent_path(), *root}) {
      if (const auto why = unsafe_to_run_from(above, StickyFolders::Safe)) {
        refuse(err, above, *why);
        return std::nullopt;
      }
    }
  }
  UniqueFd client(::open(executable.c_str(), O_PATH | O_CLOEXEC));
  const auto why = client ? unsafe_to_run(client.get())
                          : std::optional(fmt::format("its owner cannot be read: {}", os_error_text(last_os_error())));
  if (why) {
    refuse(err, executable, *why);
    return std::nullopt;
  }
  return client;
}

// A client found where it was looked for, opened and checked.
struct FoundClient {
  fs::path executable;
  UniqueFd opened;
};

std::optional<FoundClient> beside_bootstrapper(Target target, std::FILE* err) {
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
    if (!is_regular_file_following(client)) continue;
    auto opened = open_safe_client(folder, client, err);
    if (opened && check_content(folder)) return FoundClient{std::move(client), std::move(*opened)};
  }
  return std::nullopt;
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

std::expected<void, std::error_code> start_client(int executable, const fs::path& shown_as,
                                                  std::span<const std::string> arguments, const fs::path& folder) {
  std::fflush(nullptr);
  return start_detached(executable, shown_as, arguments, folder);
}

std::optional<fs::path> client_beside_bootstrapper(Target target, std::FILE* err) {
  auto found = beside_bootstrapper(target, err);
  if (!found) return std::nullopt;
  return std::move(found->executable);
}

void start_installed_client(const fs::path& installed_folder, const LaunchLink& link, Target target,
                            ConsoleStreams console) {
  fs::path folder = installed_folder;
  std::optional<FoundClient> client;
  if (fs::path candidate = folder / launch_executable(target); is_regular_file_following(candidate)) {
    if (auto opened = open_safe_client(folder, candidate, console.err)) {
      client = FoundClient{std::move(candidate), std::move(*opened)};
    }
  }
  if (!client && (client = beside_bootstrapper(target, console.err))) folder = client->executable.parent_path();
  if (!client) {
    print(console.err, "nothing is installed to start\n");
    return;
  }
  if (const auto started = start_client(client->opened.get(), client->executable, client_arguments(link), folder);
      !started) {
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
  const auto opened = open_safe_client(folder, executable, console.err);
  if (!opened) return 1;
  const std::vector<std::string> arguments = client_arguments(link);
  // The values come from a link and the folder is named by the server: shown, but never as terminal controls.
  print(console.out, "\nlaunching {} {}\n", printable(executable.native()), printable(masked_command_line(arguments)));
  if (const auto started = start_client(opened->get(), executable, arguments, folder); !started) {
    print(console.err, "could not start: {}\n", os_error_text(started.error()));
    return 1;
  }
  print(console.out, "started\n");
  return 0;
}

}  // namespace velkin
