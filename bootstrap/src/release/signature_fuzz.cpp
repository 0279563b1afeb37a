// libFuzzer target: the readers of signature files and key files never crash; a signature file that
// reads is exactly its own written form (the format has one spelling), and checking it against a manifest
// answers without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "release/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velkin::parse_public_keys(text);
  const auto file = velkin::parse_signature_file(text);
  if (!file) return 0;
  if (velkin::render_signature_file(*file) != text) std::abort();
  const velkin::PublicKey keys[] = {file->key};
  const velkin::SignatureCheck check{"LinuxPlayer64", keys, file->signed_at, std::nullopt};
  const auto checked = velkin::check_manifest_signature(text, "version-1-linux\n", check);
  // Nothing a fuzzer writes is a valid signature over this manifest.
  if (checked) std::abort();
  return 0;
}
