// libFuzzer target: whatever bytes a handler path holds, the desktop entry written for it keeps its seven
// lines, and a desktop that reads its Exec line by the freedesktop desktop entry rules (string escapes,
// then quoting, then field codes) runs exactly that path (invalid UTF-8 shown as U+FFFD) with the link as
// its one argument.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "desktop/registration.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A string value's escapes: \s \n \t \r \\ (anything else after a backslash is no valid entry).
std::optional<std::string> unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Characters that an argument may only hold inside double quotes.
bool needs_quotes(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The Exec value split into arguments, quoting undone, then "%%" and "%u" expanded; nothing when the line
// breaks the rules (an unquoted reserved character, an unknown field code, an unclosed quote).
std::optional<std::vector<std::string>> exec_arguments(std::string_view line, std::string_view link) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string raw;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i == line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i == line.size()) return std::nullopt;
          if (std::string_view("\"`$\\").find(line[i]) == std::string_view::npos) return std::nullopt;
        }
        raw += line[i];
      }
      ++i;
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      for (; i < line.size() && line[i] != ' '; ++i) {
        if (needs_quotes(line[i])) return std::nullopt;
        raw += line[i];
      }
    }
    std::string argument;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '%') {
        argument += raw[k];
        continue;
      }
      if (++k == raw.size()) return std::nullopt;
      if (raw[k] == '%') {
        argument += '%';
      } else if (raw[k] == 'u') {
        argument += link;
      } else {
        return std::nullopt;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  // A path never holds a NUL byte.
  if (path.find('\0') != std::string::npos) return 0;
  const std::string text = velkin::desktop_entry_text("velkin-player", path);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    require(end != std::string_view::npos);
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  require(lines.size() == 7);
  require(lines[3].starts_with("Exec="));

  const auto value = unescape_value(lines[3].substr(5));
  require(value.has_value());
  const std::string link = "velkin-player:launchmode:play";
  const auto arguments = exec_arguments(*value, link);
  require(arguments.has_value());
  require(arguments->size() == 2);
  require((*arguments)[0] == velkin::utf8_lossy(path));
  require((*arguments)[1] == link);
  return 0;
}
