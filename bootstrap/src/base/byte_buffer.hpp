#pragma once
// A growable byte buffer for archives and entries that are built or inflated in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace velkin {

// Unlike a vector, growing remaps pages instead of copying them (realloc for small blocks, mremap for large
// ones): an archive of several hundred MiB never exists twice in memory while it grows, and the reserved
// tail is not touched (so not resident) until something is written into it. Large blocks sit on huge pages
// where the kernel offers them, as `Bytes` do.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      free_bytes(data_, capacity_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { free_bytes(data_, capacity_); }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  ByteView view() const noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }

  // Makes room for `count` more bytes and returns where they go; `commit` then adds what was written.
  // Returns nullptr when memory runs out.
  std::uint8_t* reserve_tail(std::size_t count) noexcept {
    if (count > capacity_ - size_) {
      std::size_t wanted = capacity_ + capacity_ / 2;
      if (wanted < size_ + count) wanted = size_ + count;
      auto* grown = static_cast<std::uint8_t*>(reallocate_bytes(data_, capacity_, wanted));
      if (grown == nullptr) return nullptr;
      data_ = grown;
      capacity_ = wanted;
    }
    return data_ + size_;
  }
  void commit(std::size_t count) noexcept { size_ += count; }
  // Empties the buffer and keeps its memory for the next use.
  void clear() noexcept { size_ = 0; }

  // False when memory runs out.
  bool append(ByteView bytes) noexcept {
    if (bytes.empty()) return true;
    std::uint8_t* tail = reserve_tail(bytes.size());
    if (tail == nullptr) return false;
    std::copy(bytes.begin(), bytes.end(), tail);
    commit(bytes.size());
    return true;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velkin
