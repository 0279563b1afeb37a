#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/byte_buffer.hpp"

namespace velkin {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

std::uint8_t pattern(std::size_t at) { return static_cast<std::uint8_t>(at * 131 + at / 4099); }

void fill(std::uint8_t* block, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) block[at] = pattern(at);
}

std::size_t first_difference(const std::uint8_t* block, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    if (block[at] != pattern(at)) return at;
  }
  return size;
}

// Blocks move between the heap and their own mappings as they cross the huge page size; what they held
// must come along every way.
TEST(Bytes, ReallocatingKeepsTheBytesAcrossEverySizeClass) {
  const std::pair<std::size_t, std::size_t> moves[] = {
      {100, 5000},               // heap to heap
      {1000, 3 * MiB},           // heap to mapping
      {2 * MiB, 9 * MiB + 17},   // mapping to a larger mapping
      {9 * MiB + 17, 2 * MiB},   // mapping to a smaller mapping
      {5 * MiB, 4096},           // mapping to heap
      {2 * MiB - 1, 2 * MiB},    // just across the line
  };
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE(testing::Message() << from << " -> " << to);
    auto* block = static_cast<std::uint8_t*>(allocate_bytes(from));
    fill(block, from);
    auto* moved = static_cast<std::uint8_t*>(reallocate_bytes(block, from, to));
    ASSERT_NE(moved, nullptr);
    const std::size_t kept = std::min(from, to);
    EXPECT_EQ(first_difference(moved, kept), kept);
    moved[to - 1] = 1;  // all of the new size is usable
    free_bytes(moved, to);
  }
}

TEST(Bytes, BuffersAndVectorsGrowPastTheHugePageSizeWithTheirContents) {
  ByteBuffer buffer;
  Bytes bytes;
  for (std::size_t piece = 0; piece < 40; ++piece) {
    std::uint8_t chunk[100'000];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = pattern(piece * sizeof chunk + i);
    ASSERT_TRUE(buffer.append(ByteView(chunk, sizeof chunk)));
    bytes.insert(bytes.end(), chunk, chunk + sizeof chunk);
  }
  ASSERT_EQ(buffer.size(), 4'000'000u);
  EXPECT_EQ(first_difference(buffer.data(), buffer.size()), buffer.size());
  EXPECT_EQ(first_difference(bytes.data(), bytes.size()), bytes.size());

  ByteBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(first_difference(moved.data(), moved.size()), moved.size());
  Bytes copy = bytes;
  EXPECT_EQ(copy, bytes);
}

}  // namespace
}  // namespace velkin
