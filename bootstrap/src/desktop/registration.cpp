#include "desktop/registration.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/run_safety.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

// Characters that the desktop reserves in an Exec argument: a path holding any of them is written between
// double quotes. Control characters are quoted too, for the string escapes below, and an empty path, which
// unquoted would be no argument at all.
bool needs_quotes(std::string_view path) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return path.empty() || std::ranges::any_of(path, [&](const char c) {
    return reserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The path as the Exec line's program. Without reserved characters it stands as it is: the generic
// xdg-open of desktops it does not recognise (plain window managers, where Chromium-based browsers hand
// it the link) can run only such an Exec line, because it splits the line at spaces and keeps quotes.
// Otherwise it goes inside double quotes, where '"', '`', '$' and '\' are each written with a backslash
// before it. Either way '%' starts a field code, so it is doubled. The line is then read as a string
// value, whose own escapes come first: every backslash is doubled again, and line breaks and tabs are
// written as escapes so that the entry keeps its lines.
std::string exec_program(std::string_view path) {
  const bool quoted = needs_quotes(path);
  std::string out;
  out.reserve(path.size() + 2);
  if (quoted) out += '"';
  for (const char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Whether the path lies inside the folder, both resolved first (a folder that cannot be resolved holds
// nothing).
bool lies_below(const fs::path& path, const fs::path& folder) {
  std::error_code path_error, folder_error;
  const fs::path resolved_path = fs::weakly_canonical(path, path_error);
  const fs::path resolved_folder = fs::weakly_canonical(folder, folder_error);
  if (path_error || folder_error) return false;
  const auto [in_folder, in_path] =
      std::ranges::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved_path.begin(), resolved_path.end());
  return in_folder == resolved_folder.end() && in_path != resolved_path.end();
}

// Whether the entries may name this program: nobody but the user controls it or its folder (the rule that
// clients must pass too), and its path is UTF-8, so that the entry names exactly this file.
bool may_handle_links(const fs::path& program) {
  const fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
  return is_valid_utf8(program.native()) && !unsafe_to_run_from(program) && !unsafe_to_run_from(folder);
}

// Copies the program to `target` with its permission bits, written completely under a temporary name
// and then renamed into place, so the path never names a partial program. Failures leave nothing behind.
void place_copy(const fs::path& program, const fs::path& target) {
  const auto contents = read_file(program);
  std::error_code status_error;
  const fs::perms permissions = fs::status(program, status_error).permissions() & fs::perms::mask;
  if (!contents || status_error) return;
  fs::path temporary = target;
  temporary += ".new";
  if (!write_new_file(temporary, *contents, permissions)) return;
  std::error_code rename_error;
  fs::rename(temporary, target, rename_error);
  if (rename_error) fs::remove(temporary, rename_error);
}

}  // namespace

CommandRunner system_command_runner() {
  return [](std::string_view program, std::span<const std::string> arguments) {
    std::fflush(nullptr);
    (void)run_and_wait(program, arguments);
  };
}

std::string desktop_entry_text(std::string_view scheme, const fs::path& handler) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      product_name, handler_exec(handler), scheme);
}

std::string handler_exec(const fs::path& handler) { return exec_program(path_text(handler)) + " %u"; }

std::optional<fs::path> handler_executable(const fs::path& install_root) {
  const auto running = running_executable();
  if (!running) return std::nullopt;
  return handler_executable(install_root, *running);
}

fs::path handler_executable(const fs::path& install_root, const fs::path& running) {
  fs::path installed = handler_copy_path(install_root);
  if (is_regular_file_following(installed) && may_handle_links(installed)) return installed;
  // A program below the Versions folder is deleted by the upgrade after next, and every link with it; one
  // that another user could replace would receive every link, ticket included, as the user. A copy in the
  // install root stands in for either. When none can be made, registering the install root's path reports
  // it missing rather than naming a file that will go or that others control.
  if (lies_below(running, versions_folder(install_root)) || !may_handle_links(running)) {
    // Our own program is copied as it runs, not as whatever its path may name by now.
    place_copy(running == running_executable() ? fs::path("/proc/self/exe") : running, installed);
    return installed;
  }
  return running;
}

std::expected<Registration, std::string> register_scheme(std::string_view scheme, const fs::path& handler,
                                                         const CommandRunner& run) {
  if (!is_regular_file_following(handler)) return std::unexpected(fmt::format("{} is not there", path_text(handler)));
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string("no HOME to write into"));

  const fs::path applications = fs::path(home) / ".local/share/applications";
  if (auto created = create_folders(applications); !created) return std::unexpected(os_error_text(created.error()));

  const std::string entry = desktop_entry_text(scheme, handler);
  const fs::path file = applications / fmt::format("{}.desktop", scheme);
  if (const auto existing = read_text_file(file); existing && *existing == entry) return Registration::Unchanged;
  if (auto written = write_file(file, entry); !written) return std::unexpected(os_error_text(written.error()));

  run("update-desktop-database", std::vector<std::string>{applications.string()});
  run("xdg-mime", std::vector<std::string>{"default", fmt::format("{}.desktop", scheme),
                                           fmt::format("x-scheme-handler/{}", scheme)});
  return Registration::Written;
}

void register_schemes(const fs::path& install_root, std::FILE* err, const CommandRunner& run) {
  const auto handler = handler_executable(install_root);
  if (!handler) return;
  std::vector<std::pair<std::string_view, std::string>> failures;
  for (const auto scheme : launch_schemes) {
    if (auto registered = register_scheme(scheme, *handler, run); !registered) {
      failures.emplace_back(scheme, std::move(registered.error()));
    }
  }
  for (const auto& [scheme, message] : failures) print(err, "could not register {}: {}\n", scheme, message);
}

}  // namespace velkin
