#pragma once
// Removing the install root with everything in it: what an uninstall does after the desktop entries.

#include <cstdio>
#include <filesystem>

namespace velkin {

struct RootRemoval {
  int removed = 0;      // "removed" lines printed
  bool failed = false;  // something could not be removed
};

// Removes everything below `root`, then the root, never following a symbolic link below it (a link is
// removed as a link). A root that is itself a link is emptied through it and then removed as a link; the
// folder it pointed to stays and is named. Prints "removed {}" on `out` for each installed version, each
// other entry of the root and the root itself, and "could not remove {}: {}" on `err` for the first
// failure inside each of them; the root stays when anything below it does. The lock file goes last but
// the root, so the caller holds the install lock (InstallLock::try_take) until this returns. A root that
// is not there is nothing to remove.
RootRemoval remove_install_root(const std::filesystem::path& root, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velkin
