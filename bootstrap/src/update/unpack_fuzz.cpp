// libFuzzer target: whatever the bytes, unpack_package neither crashes nor writes anywhere but below its
// destination, and it never leaves a symbolic link there. The destination sits a few folders deep in a
// private folder made once per run, in memory (/dev/shm) where there is one, and emptied after each input;
// every folder on the way must hold nothing but the next one.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "update/unpack.hpp"

namespace {

namespace fs = std::filesystem;

// Removed when the run ends normally; a crash leaves it for a look at what was written.
struct RunFolder {
  fs::path path;
  RunFolder() {
    std::error_code error;
    const fs::path memory = "/dev/shm";
    const fs::path parent = fs::is_directory(memory, error) ? memory : fs::temp_directory_path();
    std::string pattern = (parent / "velkin-unpack-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::create_directories(path / "a" / "b");
  }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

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
  static const RunFolder run;
  const fs::path destination = run.path / "a" / "b" / "dest";
  const auto result = velkin::unpack_package({data, size}, destination);
  if (!result) (void)result.error().display();
  check_confined(run.path, destination);
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return 0;
}
