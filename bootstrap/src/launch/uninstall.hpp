#pragma once
// The "--uninstall" mode: the scheme registration undone and the install root removed.

#include <cstdio>

namespace velkin {

// Refuses, with status 1, while another launch installs into the install root. Otherwise holds the
// install lock while it removes our desktop entries and their default handlers, then the install root
// (found as launches find it, but without creating it), printing each thing removed and each thing
// left with the reason. Prints "nothing to remove" when there was none. Returns the exit status: 1 when
// something of ours could not be removed.
int run_uninstall_mode(std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velkin
