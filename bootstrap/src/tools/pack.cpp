#include "tools/pack.hpp"

#include <fmt/format.h>

namespace velkin {

int run_pack_mode(const PackValues&) {
  fmt::print(stderr, "--pack is not available in this build yet\n");
  return 1;
}

}  // namespace velkin
