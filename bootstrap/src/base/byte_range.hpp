#pragma once
// Stretches of a file or archive, and sets of them kept sorted and apart.

#include <cstdint>
#include <span>
#include <vector>

namespace velkin {

// The bytes [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  std::uint64_t size() const noexcept { return end - begin; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Adds `range` to sorted ranges that neither overlap nor touch, merging what it overlaps or touches.
void add_range(std::vector<ByteRange>& ranges, ByteRange range);

// What of `wanted` such sorted ranges do not cover, in order.
std::vector<ByteRange> missing_ranges(std::span<const ByteRange> held, ByteRange wanted);

// Whether such sorted ranges cover all of `wanted`.
bool covers(std::span<const ByteRange> held, ByteRange wanted);

}  // namespace velkin
