// libFuzzer target: whatever the bytes, unpack_package neither crashes nor writes anywhere but below its
// destination, and it never leaves a symbolic link there. The destination sits a few folders deep in a
// private temporary folder; every folder on the way must hold nothing but the next one.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "update/unpack.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "velkin-unpack-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void check_confined(const fs::path& base, const fs::path& destination) {
  for (fs::path folder = base; folder != destination;) {
    const fs::path next = folder / destination.lexically_relative(folder).begin()->string();
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != next) std::abort();
    }
    folder = next;
  }
  if (!fs::exists(destination)) return;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_symlink()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path base = fresh_folder();
  const fs::path destination = base / "a" / "b" / "dest";
  fs::create_directories(base / "a" / "b");
  const auto result = velkin::unpack_package({data, size}, destination);
  if (!result) (void)result.error().display();
  check_confined(base, destination);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
