/*
 * Closes owned descriptors, with -1 marking one already given up, and reports failed system calls
 * as error codes.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace velkin {

std::error_code last_os_error() noexcept { return {errno, std::generic_category()}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> UniqueFd::close() {
  const int result = ::close(fd_);
  // Cleared even on failure, or the destructor would close a number that another file may hold by
  // then.
  fd_ = -1;
  if (result != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> write_all(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // After 4 of 10 bytes, the next turn writes 6 from offset 4.
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velkin
