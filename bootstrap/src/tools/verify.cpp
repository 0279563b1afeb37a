#include "tools/verify.hpp"

#include <fmt/format.h>

namespace velkin {

int run_verify_mode(const std::filesystem::path&) {
  fmt::print(stderr, "--verify is not available in this build yet\n");
  return 1;
}

}  // namespace velkin
