// libFuzzer target: whatever text a user's mimeapps.list holds, taking our default handlers out of it only
// deletes bytes, deletes none exactly when it reports no handler removed, and leaves nothing to remove on a
// second pass; the Exec value read from any text is a piece of that text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/key_files.hpp"
#include "release/channels.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (const char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const auto names = [] {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto scheme : velkin::launch_schemes) {
      pairs.emplace_back(fmt::format("x-scheme-handler/{}", scheme), fmt::format("{}.desktop", scheme));
    }
    return pairs;
  }();
  std::vector<velkin::DefaultHandler> handlers;
  for (const auto& [type, id] : names) handlers.push_back({type, id});

  const velkin::DefaultsEdit edit = velkin::without_default_handlers(text, handlers);
  require(is_subsequence(edit.text, text));
  require(edit.removed.empty() == (edit.text == text));
  require(std::ranges::is_sorted(edit.removed) && (edit.removed.empty() || edit.removed.back() < handlers.size()));
  const velkin::DefaultsEdit again = velkin::without_default_handlers(edit.text, handlers);
  require(again.removed.empty() && again.text == edit.text);

  if (const auto exec = velkin::desktop_entry_exec(text)) {
    require(exec->empty() || (exec->data() >= text.data() && exec->data() + exec->size() <= text.data() + text.size()));
  }
  return 0;
}
