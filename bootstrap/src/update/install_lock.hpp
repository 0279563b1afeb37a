#pragma once
// The install root's lock: an exclusive flock on ROOT/install.lock, held by a launch while it installs
// and by an uninstall while it removes the root, so that neither works under the feet of the other.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/unique_fd.hpp"

namespace velkin {

class InstallLock {
 public:
  // Creates the root and the lock file when needed and waits for the lock, calling `waiting` first when
  // another process holds it. Without a lock file (a read-only root, a file system without locks) the
  // lock is held in name only: installing goes on unguarded, as it always could.
  static InstallLock wait(const std::filesystem::path& root, const std::function<void()>& waiting);

  // The lock of an existing root, taken at once: nullopt while another process holds it. Creates the lock
  // file when it is missing, so that a launch starting meanwhile waits on the same file; without one the
  // lock is held in name only, as above.
  static std::optional<InstallLock> try_take(const std::filesystem::path& root);

 private:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace velkin
