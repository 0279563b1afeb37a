#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin {

// Memory for large byte blocks (archives, downloads): straight from the kernel, on huge pages where it
// offers them, and back to it when freed. A download of hundreds of MiB otherwise takes one page fault per
// 4 KiB, which on a virtual machine cost more than the copying itself. Small blocks come from the heap.
// `free_bytes` and `reallocate_bytes` take the size the block was last given.
void* allocate_bytes(std::size_t size);  // throws std::bad_alloc
void free_bytes(void* block, std::size_t size) noexcept;
// Moves the first min(old_size, new_size) bytes along; nullptr (the block untouched) when memory runs out.
void* reallocate_bytes(void* block, std::size_t old_size, std::size_t new_size) noexcept;

// Bytes that a vector does not zero when it grows: a download sizes its buffer to the resource and fills
// it in place, and zeroing hundreds of MiB first only to overwrite them cost a fifth of a cold install.
// Whoever grows a buffer with resize() writes every byte before reading it.
template <class T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(allocate_bytes(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { free_bytes(block, count * sizeof(T)); }

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
};

// Raw file or archive contents.
using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velkin
