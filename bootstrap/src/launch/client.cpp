#include "launch/client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "launch/process.hpp"
#include "release/text.hpp"
#include "update/content_check.hpp"
#include "update/files.hpp"

namespace velkin {
namespace {

struct ArgumentRow {
  std::string_view option;
  std::string_view key;
};

// The pairs after the studio code and the ticket, which have conditions of their own. "corescripts" is
// not an accepted link key, so its row stays idle with the parser we have.
constexpr std::array<ArgumentRow, 6> plain_arguments{{
    {"--joinScriptUrl", "placelauncherurl"},
    {"--userId", "userid"},
    {"--placeId", "placeid"},
    {"--corescripts", "corescripts"},
    {"--launchtime", "launchtime"},
    {"--browserTrackerId", "browsertrackerid"},
}};

constexpr std::array<std::string_view, 2> secret_options{"--authenticationTicket", "--studioAuthCode"};

const std::string* param(const LaunchLink& link, std::string_view key) {
  const auto found = link.params.find(std::string(key));
  return found == link.params.end() ? nullptr : &found->second;
}

bool is_secret_option(std::string_view argument) {
  return std::ranges::find(secret_options, argument) != secret_options.end();
}

bool is_version_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  // Bytes outside ASCII (also those of names that are not UTF-8) fail here like any other character.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Modification time of the entry itself; an unreadable entry counts as the earliest possible time.
timespec modification_time(const fs::path& entry) {
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) return {std::numeric_limits<std::time_t>::min(), 0};
  return info.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The folder that holds an executable; the install root for a bare name.
fs::path folder_of(const fs::path& executable, const fs::path& root) {
  return executable.has_parent_path() ? executable.parent_path() : root;
}

}  // namespace

std::vector<std::string> client_arguments(const LaunchLink& link) {
  std::vector<std::string> arguments{"--app"};
  const auto add = [&](std::string_view option, const std::string* value) {
    if (value == nullptr) return;
    arguments.emplace_back(option);
    arguments.push_back(*value);
  };
  if (ascii_iequals(link.launch_mode, "edit")) add("--studioAuthCode", param(link, "authcode"));
  const std::string* ticket = param(link, "gameinfo");
  add("--authenticationTicket", ticket != nullptr ? ticket : param(link, "ticket"));
  for (const auto& row : plain_arguments) add(row.option, param(link, row.key));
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

std::optional<fs::path> client_beside_bootstrapper(Target target) {
  std::vector<fs::path> candidates;
  if (const auto executable = running_executable(); executable && executable->has_parent_path()) {
    candidates.push_back(executable->parent_path());
  }
  std::error_code error;
  if (auto current = fs::current_path(error); !error) candidates.push_back(std::move(current));
  for (const auto& folder : candidates) {
    fs::path client = folder / launch_executable(target);
    if (is_regular_file_following(client) && check_content(folder)) return client;
  }
  return std::nullopt;
}

std::optional<std::string> newest_version_folder(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator it(root / "Versions", error);
  if (error) return std::nullopt;
  std::optional<std::string> newest;
  timespec newest_time{};
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    if (!is_version_folder_name(name) || !is_regular_file_following(entry / "manifest.txt")) continue;
    const timespec time = modification_time(entry);
    if (!newest || later(time, newest_time)) {
      newest = name;
      newest_time = time;
    }
  }
  return newest;
}

void start_installed_client(const fs::path& root, const LaunchLink& link, Target target, ConsoleStreams console) {
  std::optional<fs::path> executable;
  fs::path folder;
  if (const auto version = newest_version_folder(root)) {
    folder = root / "Versions" / *version;
    if (fs::path candidate = folder / launch_executable(target); is_regular_file_following(candidate)) {
      executable = std::move(candidate);
    }
  }
  if (!executable) {
    executable = client_beside_bootstrapper(target);
    if (executable) folder = folder_of(*executable, root);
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
    print(console.err, "{} is not there\n", executable.native());
    return 1;
  }
  const std::vector<std::string> arguments = client_arguments(link);
  // The values come from a link: shown, but never as terminal controls.
  print(console.out, "\nlaunching {} {}\n", executable.native(), printable(masked_command_line(arguments)));
  if (const auto started = start_client(executable, arguments, folder); !started) {
    print(console.err, "could not start: {}\n", os_error_text(started.error()));
    return 1;
  }
  print(console.out, "started\n");
  return 0;
}

}  // namespace velkin
