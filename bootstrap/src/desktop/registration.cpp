#include "desktop/registration.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"

namespace velkin {
namespace {

constexpr std::string_view handler_name = "VelkinBootstrapper";

// The path inside the double quotes of the Exec line. Within a quoted argument the desktop reserves
// '"', '`', '$' and '\', each written with a backslash before it, and '%' starts a field code, so it is
// doubled. The line is then read as a string value, whose own escapes come first: every backslash is
// doubled again, and line breaks and tabs are written as escapes so that the entry keeps its lines.
// Paths in ordinary use hold none of these and appear unchanged.
std::string quoted_exec_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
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
  return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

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
      "Exec=\"{}\" %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      product_name, quoted_exec_path(path_text(handler)), scheme);
}

std::optional<fs::path> handler_executable(const fs::path& install_root) {
  const auto running = running_executable();
  if (!running) return std::nullopt;
  fs::path installed = install_root / handler_name;
  if (is_regular_file_following(installed)) return installed;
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
