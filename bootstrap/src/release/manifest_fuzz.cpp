// libFuzzer target: parse_manifest never crashes, whatever it accepts renders to text that parses back to
// the same manifest, and what the server manifest limits let through stays within them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto beyond = velkin::manifest_beyond_limits(text);
  const auto manifest = velkin::parse_manifest(text);
  // What the limits let through parses to no more than the packages they allow.
  if (!beyond && manifest && manifest->entries.size() > velkin::manifest_entry_limit) std::abort();
  if (!beyond && text.size() > velkin::manifest_size_limit) std::abort();
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  const std::string rendered = velkin::render_manifest(*manifest);
  const auto again = velkin::parse_manifest(rendered);
  if (!again || *again != *manifest || velkin::render_manifest(*again) != rendered) std::abort();
  return 0;
}
