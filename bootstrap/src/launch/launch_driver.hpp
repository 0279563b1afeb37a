#pragma once

#include "launch/options.hpp"

namespace velkin {

// Runs a launch: registration, link, installation and client start. Returns the exit status.
int run_launch(const LaunchOptions& options);

}  // namespace velkin
