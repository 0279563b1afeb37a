/*
 * Mounts file systems for tests and ties each mount to an object: the factories hand out an owner
 * only after success, or else a text made from errno, and the destructor detaches the mount.
 */
#include "support/test_mount.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velkin::testing {
namespace {

// Reads errno, so call it straight after the mount that failed.
std::string failure(const char* what, const std::filesystem::path& folder) {
  return fmt::format("cannot mount {} on {}: {}", what, folder.string(), std::strerror(errno));
}

}  // namespace

std::expected<std::unique_ptr<TestMount>, std::string> TestMount::tmpfs(const std::filesystem::path& folder,
                                                                        std::uint64_t bytes) {
  std::filesystem::create_directories(folder);
  const std::string options = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::unexpected(failure("a tmpfs", folder));
  }
  return std::unique_ptr<TestMount>(new TestMount(folder));
}

std::expected<std::unique_ptr<TestMount>, std::string> TestMount::read_only(const std::filesystem::path& folder) {
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(failure("a bind", folder));
  }
  // Owning the bind already here means that a refused remount below also unmounts it on return.
  std::unique_ptr<TestMount> mounted(new TestMount(folder));
  // Linux does not apply MS_RDONLY while creating a bind, hence the second call. MS_BIND limits
  // the change to this mount.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return std::unexpected(failure("a read-only bind", folder));
  }
  return mounted;
}

// MNT_DETACH succeeds even while files below are still open.
TestMount::~TestMount() { ::umount2(folder_.c_str(), MNT_DETACH); }

bool TestMount::resize(std::uint64_t bytes) const {
  const std::string options = fmt::format("size={}", bytes);
  return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
}

std::uint64_t TestMount::used() const {
  struct statvfs info {};
  if (::statvfs(folder_.c_str(), &info) != 0) return 0;
  // Blocks are counted in units of f_frsize: 10 used blocks of 4096 bytes give 40960.
  return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

bool TestMount::resize_inodes(std::uint64_t inodes) const {
  const std::string options = fmt::format("nr_inodes={}", inodes);
  return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
}

// The root folder takes an inode itself, so a fresh tmpfs reports 1.
std::uint64_t TestMount::used_inodes() const {
  struct statvfs info {};
  if (::statvfs(folder_.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_files - info.f_ffree);
}

}  // namespace velkin::testing
