#include "base/byte_range.hpp"

#include <algorithm>

namespace velkin {

void add_range(std::vector<ByteRange>& ranges, ByteRange range) {
  if (range.begin >= range.end) return;
  // The first range that ends at or after the new one's begin may touch it; so may the ones after, up to
  // the first that begins beyond its end.
  auto first = std::ranges::lower_bound(ranges, range.begin, {}, &ByteRange::end);
  auto last = first;
  while (last != ranges.end() && last->begin <= range.end) {
    range.begin = std::min(range.begin, last->begin);
    range.end = std::max(range.end, last->end);
    ++last;
  }
  first = ranges.erase(first, last);
  ranges.insert(first, range);
}

std::vector<ByteRange> missing_ranges(std::span<const ByteRange> held, ByteRange wanted) {
  std::vector<ByteRange> missing;
  std::uint64_t at = wanted.begin;
  for (auto range = std::ranges::upper_bound(held, wanted.begin, {}, &ByteRange::end);
       range != held.end() && range->begin < wanted.end && at < wanted.end; ++range) {
    if (range->begin > at) missing.push_back({at, range->begin});
    at = std::max(at, range->end);
  }
  if (at < wanted.end) missing.push_back({at, wanted.end});
  return missing;
}

bool covers(std::span<const ByteRange> held, ByteRange wanted) {
  if (wanted.begin >= wanted.end) return true;
  const auto range = std::ranges::upper_bound(held, wanted.begin, {}, &ByteRange::end);
  return range != held.end() && range->begin <= wanted.begin && range->end >= wanted.end;
}

}  // namespace velkin
