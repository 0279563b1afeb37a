#include "base/bytes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velkin {
namespace {

constexpr std::size_t huge_page = 2 * 1024 * 1024;

// The address sanitizer only guards the heap, so its builds keep every block there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

bool is_large(std::size_t size) noexcept { return !sanitized && size >= huge_page; }

// Whole huge pages: the kernel aligns mappings of such lengths to them, and only aligned stretches can
// be backed by one.
std::size_t mapped_length(std::size_t size) noexcept { return (size + huge_page - 1) / huge_page * huge_page; }

void* map(std::size_t size) noexcept {
  void* block = ::mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Only advice: where huge pages are not offered, ordinary ones serve.
  (void)::madvise(block, mapped_length(size), MADV_HUGEPAGE);
  return block;
}

void* try_allocate(std::size_t size) noexcept { return is_large(size) ? map(size) : std::malloc(size == 0 ? 1 : size); }

}  // namespace

void* allocate_bytes(std::size_t size) {
  if (void* block = try_allocate(size)) return block;
  throw std::bad_alloc();
}

void free_bytes(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (is_large(size)) {
    (void)::munmap(block, mapped_length(size));
  } else {
    std::free(block);
  }
}

void* reallocate_bytes(void* block, std::size_t old_size, std::size_t new_size) noexcept {
  if (block == nullptr) return try_allocate(new_size);
  if (!is_large(old_size) && !is_large(new_size)) return std::realloc(block, new_size == 0 ? 1 : new_size);
  if (is_large(old_size) && is_large(new_size)) {
    // The kernel moves the pages themselves, never their bytes.
    void* moved = ::mremap(block, mapped_length(old_size), mapped_length(new_size), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return nullptr;
    (void)::madvise(moved, mapped_length(new_size), MADV_HUGEPAGE);
    return moved;
  }
  void* moved = try_allocate(new_size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(old_size, new_size));
  free_bytes(block, old_size);
  return moved;
}

}  // namespace velkin
