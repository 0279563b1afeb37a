#pragma once
// An owned file descriptor, and writing all of a buffer to one.

#include <expected>
#include <system_error>

#include "base/bytes.hpp"

namespace velkin {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports what close says: a delayed write error shows up here.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// Writes all bytes to an open file.
std::expected<void, std::error_code> write_all(int fd, ByteView bytes);

// The calling thread's errno as an error code.
std::error_code last_os_error() noexcept;

}  // namespace velkin
