#pragma once
// Reading and editing the desktop's key files as text, without I/O: desktop entries and mimeapps.list.
// A key file is lines of "[Group]" headers, "Key=Value" pairs, comments ("#") and blank lines; spaces
// around the "=" do not count.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// The value of the Exec key in the [Desktop Entry] group, without the spaces around it; nothing when that
// group holds no Exec key or more than one.
std::optional<std::string_view> desktop_entry_exec(std::string_view text);

// A default handler as xdg-mime records it in mimeapps.list: "<mime type>=<desktop id>".
struct DefaultHandler {
  std::string_view mime_type;   // compared without regard to ASCII case, as MIME types are
  std::string_view desktop_id;  // compared exactly, as file names are
};

struct DefaultsEdit {
  std::string text;                  // the file without those handlers
  std::vector<std::size_t> removed;  // the handlers it named, as ascending indexes into the list given
};

// Drops each handler's desktop id from the lists of its MIME type's lines in the [Default Applications]
// group, and drops a line whose list that leaves empty with its line end. Another application listed
// beside ours keeps the line. Every other byte stays as it was: other keys and groups, comments, blank
// lines, CRLF line ends, a missing final line feed.
DefaultsEdit without_default_handlers(std::string_view text, std::span<const DefaultHandler> handlers);

}  // namespace velkin
