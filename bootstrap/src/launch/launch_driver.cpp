#include "launch/launch_driver.hpp"

#include <fmt/format.h>

namespace velkin {

int run_launch(const LaunchOptions&) {
  fmt::print(stderr, "launching is not available in this build yet\n");
  return 1;
}

}  // namespace velkin
