#pragma once
// A file's bytes mapped read-only into memory.

#include <cstdint>
#include <expected>
#include <system_error>

#include "base/bytes.hpp"

namespace velkin {

class MappedFile {
 public:
  // Maps the first `size` bytes of the open file `fd`; an empty file maps to an empty view. The file must
  // not shrink while it is mapped: reading past its end would raise SIGBUS.
  static std::expected<MappedFile, std::error_code> map(int fd, std::uint64_t size);

  MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  ByteView view() const noexcept { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velkin
