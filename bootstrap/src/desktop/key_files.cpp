#include "desktop/key_files.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace velkin {
namespace {

constexpr std::string_view blanks = " \t";

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One line of a key file: its text without the line end, and the line end ("\n", "\r\n", or nothing
// for a last line without one).
struct Line {
  std::string_view body;
  std::string_view end;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view body = text.substr(0, feed);
    std::size_t end_size = feed == std::string_view::npos ? 0 : 1;
    if (body.ends_with('\r')) {
      body.remove_suffix(1);
      ++end_size;
    }
    lines.push_back({body, text.substr(body.size(), end_size)});
    text.remove_prefix(std::min(text.size(), body.size() + end_size));
  }
  return lines;
}

// The group a header line opens, or nothing for any other line.
std::optional<std::string_view> group_header(std::string_view body) {
  const std::string_view line = trim_blanks(body);
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  return line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
}

struct KeyValue {
  std::string_view key;          // without the blanks around it
  std::size_t value_start = 0;  // where the value begins in the line's body, right after the "="
};

std::optional<KeyValue> key_value(std::string_view body) {
  const std::string_view line = trim_blanks(body);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const auto equals = body.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyValue{trim_blanks(body.substr(0, equals)), equals + 1};
}

// The value's list items, each with the ";" that ends it (the last one may have none).
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  while (!value.empty()) {
    const auto semicolon = value.find(';');
    const std::size_t size = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
    items.push_back(value.substr(0, size));
    value.remove_prefix(size);
  }
  return items;
}

std::string_view item_text(std::string_view item) {
  if (item.ends_with(';')) item.remove_suffix(1);
  return trim_blanks(item);
}

}  // namespace

std::optional<std::string_view> desktop_entry_exec(std::string_view text) {
  std::optional<std::string_view> group;
  std::optional<std::string_view> exec;
  for (const Line& line : split_lines(text)) {
    if (const auto header = group_header(line.body)) {
      group = header;
      continue;
    }
    const auto pair = key_value(line.body);
    if (!pair || group != "Desktop Entry" || pair->key != "Exec") continue;
    if (exec) return std::nullopt;
    exec = trim_blanks(line.body.substr(pair->value_start));
  }
  return exec;
}

DefaultsEdit without_default_handlers(std::string_view text, std::span<const DefaultHandler> handlers) {
  DefaultsEdit edit;
  edit.text.reserve(text.size());
  std::vector<bool> named(handlers.size(), false);
  std::optional<std::string_view> group;
  for (const Line& line : split_lines(text)) {
    if (const auto header = group_header(line.body)) group = header;
    const auto pair = group == "Default Applications" ? key_value(line.body) : std::nullopt;
    std::vector<std::string_view> items = pair ? list_items(line.body.substr(pair->value_start)) : std::vector<std::string_view>{};
    bool changed = false;
    for (std::size_t h = 0; pair && h < handlers.size(); ++h) {
      if (!ascii_iequals(pair->key, handlers[h].mime_type)) continue;
      const auto erased = std::erase_if(items, [&](std::string_view item) { return item_text(item) == handlers[h].desktop_id; });
      if (erased == 0) continue;
      named[h] = true;
      changed = true;
    }
    if (!changed) {
      edit.text.append(line.body).append(line.end);
      continue;
    }
    // A list with nothing of another application's left goes with its line.
    if (std::ranges::all_of(items, [](std::string_view item) { return item_text(item).empty(); })) continue;
    edit.text.append(line.body.substr(0, pair->value_start));
    for (const std::string_view item : items) edit.text.append(item);
    edit.text.append(line.end);
  }
  for (std::size_t h = 0; h < handlers.size(); ++h) {
    if (named[h]) edit.removed.push_back(h);
  }
  return edit;
}

}  // namespace velkin
