// libFuzzer target: parse_manifest never crashes, and whatever it accepts renders to text that parses
// back to the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = velkin::parse_manifest(text);
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  const std::string rendered = velkin::render_manifest(*manifest);
  const auto again = velkin::parse_manifest(rendered);
  if (!again || *again != *manifest || velkin::render_manifest(*again) != rendered) std::abort();
  return 0;
}
