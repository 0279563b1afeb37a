/*
 * Owns a read-only mapping as a pointer and a size, where null means nothing to unmap.
 */
#include "base/mapped_file.hpp"

#include <sys/mman.h>

#include <utility>

#include "base/unique_fd.hpp"

namespace velkin {

std::expected<MappedFile, std::error_code> MappedFile::map(int fd, std::uint64_t size) {
  // mmap refuses a length of zero, so this case never reaches it.
  if (size == 0) return MappedFile(nullptr, 0);
  if (size > SIZE_MAX) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(last_os_error());
  return MappedFile(data, static_cast<std::size_t>(size));
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    // Emptying the source keeps its destructor from unmapping the range taken over here.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace velkin
