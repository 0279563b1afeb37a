#include "tools/folder_manifest.hpp"

#include <fmt/format.h>

namespace velkin {

int run_manifest_mode(const std::filesystem::path&, std::string_view) {
  fmt::print(stderr, "--manifest is not available in this build yet\n");
  return 1;
}

}  // namespace velkin
