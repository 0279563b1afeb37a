#pragma once
// A growable byte buffer for archives and entries that are built or inflated in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/bytes.hpp"

namespace velkin {

// Unlike a vector, growing goes through realloc, which for large blocks remaps pages instead of copying
// them: an archive of several hundred MiB never exists twice in memory while it grows, and the reserved
// tail is not touched (so not resident) until something is written into it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  ByteView view() const noexcept { return {data_.get(), size_}; }
  operator ByteView() const noexcept { return view(); }

  // Makes room for `count` more bytes and returns where they go; `commit` then adds what was written.
  // Returns nullptr when memory runs out.
  std::uint8_t* reserve_tail(std::size_t count) noexcept {
    if (count > capacity_ - size_) {
      std::size_t wanted = capacity_ + capacity_ / 2;
      if (wanted < size_ + count) wanted = size_ + count;
      auto* grown = static_cast<std::uint8_t*>(std::realloc(data_.get(), wanted));
      if (grown == nullptr) return nullptr;
      static_cast<void>(data_.release());
      data_.reset(grown);
      capacity_ = wanted;
    }
    return data_.get() + size_;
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
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velkin
