// libFuzzer target: the directory reader and the planner of differential downloads over two hostile tails,
// the new archive's (as a server sends it) and the one an older version kept. Whatever the bytes, nothing
// crashes, and any plan that comes out asks only for ranges inside the archive, in order, each within the
// range size, covering every entry to fetch, while every entry taken from the older version is one whose
// recorded contents are the same. A repair's plan over the new directory, with damaged entries picked by
// the input, asks for the damaged entries' bytes and for no byte of an entry that is whole.
//
// Input: 4 bytes of how far the tail sits from the archive's start, 2 bytes of the kept tail's length, the
// kept tail, then the new archive's tail.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "release/zip_format.hpp"
#include "update/differential_plan.hpp"

namespace {

using namespace velkin;

std::uint64_t read_le(const std::uint8_t* data, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | data[i];
  return value;
}

void check(bool holds) {
  if (!holds) std::abort();
}

void check_plan(const PackedDirectory& fresh, std::uint64_t held_from, const PackedDirectory& installed,
                const PlanSettings& settings) {
  const DifferentialPlan plan = plan_differential(fresh, held_from, installed, settings);
  check(plan.sources.size() == fresh.entries.size());
  std::uint64_t fetched = 0;
  std::uint64_t previous_end = 0;
  for (const ByteRange& range : plan.fetch) {
    check(range.begin < range.end && range.end <= held_from && range.size() <= settings.range_size);
    check(range.begin >= previous_end);
    previous_end = range.end;
    fetched += range.size();
  }
  check(fetched == plan.fetch_bytes);
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const ZipEntryRecord& entry = fresh.entries[i];
    if (const auto* source = std::get_if<FromInstalled>(&plan.sources[i])) {
      check(source->entry < installed.entries.size());
      const ZipEntryRecord& old = installed.entries[source->entry];
      check(old.crc32 == entry.crc32 && old.size == entry.size && old.compressed_size == entry.compressed_size &&
            old.mode == entry.mode);
      continue;
    }
    // Every byte of an entry to take from the server is held or asked for.
    const ByteRange wanted{entry.offset, std::min(entry.offset + entry.span(), held_from)};
    std::uint64_t at = wanted.begin;
    for (const ByteRange& range : plan.fetch) {
      if (range.begin <= at && at < range.end) at = range.end;
    }
    check(at >= wanted.end);
  }
}

void check_repair_plan(const PackedDirectory& directory, std::uint64_t held_from, ByteView picks) {
  std::vector<bool> damaged(directory.entries.size());
  for (std::size_t i = 0; i < damaged.size() && !picks.empty(); ++i) damaged[i] = (picks[i % picks.size()] >> (i % 8) & 1) != 0;
  const DifferentialPlan plan = plan_repair(directory, held_from, damaged);
  check(plan.sources.size() == directory.entries.size());
  std::uint64_t previous_end = 0;
  for (const ByteRange& range : plan.fetch) {
    check(range.begin < range.end && range.end <= held_from && range.begin >= previous_end);
    previous_end = range.end;
  }
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    const ZipEntryRecord& entry = directory.entries[i];
    const ByteRange span{entry.offset, std::min(entry.offset + entry.span(), held_from)};
    if (!damaged[i]) {
      check(plan.sources[i] == EntrySource(FromInstalled{i}));
      for (const ByteRange& range : plan.fetch) check(range.end <= span.begin || span.end <= range.begin);
      continue;
    }
    check(std::holds_alternative<FromServer>(plan.sources[i]));
    std::uint64_t at = span.begin;
    for (const ByteRange& range : plan.fetch) {
      if (range.begin <= at && at < range.end) at = range.end;
    }
    check(at >= span.end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint64_t before_tail = read_le(data, 4) % (std::uint64_t{1} << 24);
  const std::size_t kept_size = static_cast<std::size_t>(read_le(data + 4, 2));
  if (kept_size > size - 6) return 0;
  const ByteView kept(data + 6, kept_size);
  const ByteView tail(data + 6 + kept_size, size - 6 - kept_size);

  const auto installed = read_kept_directory(kept);
  if (installed) {
    check(installed->directory_offset + kept.size() == installed->archive_size);
  }
  const std::uint64_t archive_size = before_tail + tail.size();
  const auto read = read_packed_directory(tail, archive_size);
  if (!read) return 0;
  if (const auto* reach = std::get_if<DirectoryStartsAt>(&*read)) {
    check(reach->offset < before_tail);
    return 0;
  }
  const auto& fresh = std::get<PackedDirectory>(*read);
  check(fresh.directory_offset >= before_tail && fresh.archive_size == archive_size);
  std::uint64_t next = 0;
  for (const ZipEntryRecord& entry : fresh.entries) {
    check(entry.offset == next);
    next += entry.span();
  }
  check(next == fresh.directory_offset);
  const PackedDirectory none;
  check_plan(fresh, before_tail, installed ? *installed : none, {.merge_gap = data[0] * 16u, .range_size = 1u + data[1] * 64u});
  check_repair_plan(fresh, before_tail, kept);
  return 0;
}
