#pragma once

#include "launch/options.hpp"

namespace velkin {

// The "--pack" mode: packs the three channels of one family. Returns the exit status.
int run_pack_mode(const PackValues& values);

}  // namespace velkin
