/*
 * Serialises work on one install root through an exclusive flock. Both entry points open the same
 * file and try the lock without blocking; then one waits for the holder while the other gives up.
 */
#include "update/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/files.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

UniqueFd open_lock_file(const std::filesystem::path& root) {
  const std::filesystem::path path = install_lock_path(root);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // flock needs no write access, so a lock file that exists but cannot be written still serves.
  if (!fd) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd;
}

bool lock(const UniqueFd& fd, int flags) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | flags) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

InstallLock InstallLock::wait(const std::filesystem::path& root, const std::function<void()>& waiting) {
  (void)create_folders(root);
  UniqueFd fd = open_lock_file(root);
  // A failure other than EWOULDBLOCK, such as missing lock support, goes on without waiting.
  if (fd && !lock(fd, LOCK_NB) && errno == EWOULDBLOCK) {
    waiting();
    (void)lock(fd, 0);
  }
  return InstallLock(std::move(fd));
}

std::optional<InstallLock> InstallLock::try_take(const std::filesystem::path& root) {
  UniqueFd fd = open_lock_file(root);
  if (fd && !lock(fd, LOCK_NB) && errno == EWOULDBLOCK) return std::nullopt;
  return InstallLock(std::move(fd));
}

}  // namespace velkin
