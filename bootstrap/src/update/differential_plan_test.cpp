/*
 * Packs short lists of entries into archives in memory, reads their directories back and gives
 * those to the planner, then compares each plan's sources, ranges and byte counts. Nothing is
 * installed or downloaded, since the planner takes directories alone. Expected ranges are computed
 * from entry offsets and spans, not written as numbers, so they hold whatever size the compressor
 * gives an entry.
 */
#include "update/differential_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_builder.hpp"

namespace velkin {
namespace {

using testing::ZipEntry;

// The whole archive goes in as its own tail, so the reader has the complete directory at hand and
// need not ask for an earlier start.
PackedDirectory directory_of(const std::vector<ZipEntry>& entries) {
  const Bytes archive = testing::make_packed_zip(entries);
  auto read = read_packed_directory(archive, archive.size());
  return std::get<PackedDirectory>(*read);
}

std::string text(char c, std::size_t size) { return std::string(size, c); }

TEST(DifferentialPlan, TakesUnchangedEntriesFromTheOlderVersionAndFetchesTheRest) {
  // Random-looking contents, so that compressed sizes are near the sizes and entries are far apart.
  const auto noise = [](int seed, std::size_t size) {
    // The bytes depend on seed and size alone, so the same pair in both lists gives the equal
    // CRC-32 and sizes the planner matches on.
    std::string s(size, '\0');
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    return s;
  };
  const std::vector<ZipEntry> before = {
      {"a.bin", noise(1, 200'000)}, {"b.bin", noise(2, 200'000)}, {"c.bin", noise(3, 200'000)},
      {"old-name.bin", noise(4, 200'000)}, {"mode.sh", "#!/bin/sh\n"}, {"gone.bin", noise(5, 1000)}};
  const std::vector<ZipEntry> after = {
      {"a.bin", noise(1, 200'000)},        // unchanged
      {"b.bin", noise(22, 200'000)},       // changed
      {"c.bin", noise(3, 200'000)},        // unchanged
      {"new-name.bin", noise(4, 200'000)},  // renamed
      {"mode.sh", "#!/bin/sh\n", 0100755},  // same bytes, now executable
      {"new.bin", noise(6, 300'000)}};      // new
  const PackedDirectory old = directory_of(before);
  const PackedDirectory fresh = directory_of(after);

  // Held bytes begin at the directory, so each entry may come from either source. The range size,
  // 1 MiB, exceeds the roughly 500,000 bytes to fetch, so no range is split.
  const DifferentialPlan plan = plan_differential(fresh, fresh.directory_offset, old, {.merge_gap = 0, .range_size = 1 << 20});
  ASSERT_EQ(plan.sources.size(), 6u);
  EXPECT_EQ(plan.sources[0], EntrySource(FromInstalled{0}));
  EXPECT_EQ(plan.sources[1], EntrySource(FromServer{}));
  EXPECT_EQ(plan.sources[2], EntrySource(FromInstalled{2}));
  EXPECT_EQ(plan.sources[3], EntrySource(FromInstalled{3})) << "a renamed file is found by its contents";
  // The name is found but the mode differs, and the lookup by contents has the mode in its key
  // too, so both miss.
  EXPECT_EQ(plan.sources[4], EntrySource(FromServer{})) << "another mode makes another file";
  EXPECT_EQ(plan.sources[5], EntrySource(FromServer{}));
  const auto span = [&](std::size_t i) { return ByteRange{fresh.entries[i].offset, fresh.entries[i].offset + fresh.entries[i].span()}; };
  // Entries 4 and 5 lie end to end, a gap of 0, which a merge gap of 0 still joins; entries 2 and
  // 3 keep the first range apart.
  EXPECT_EQ(plan.fetch, (std::vector<ByteRange>{span(1), {span(4).begin, span(5).end}}));
  EXPECT_EQ(plan.fetch_bytes, span(1).size() + span(5).end - span(4).begin);
  EXPECT_EQ(plan.reproduced_bytes, 3u * 200'000);
}

TEST(DifferentialPlan, MergesCloseRangesAndSplitsLargeOnes) {
  const std::vector<ZipEntry> before = {{"1", text('a', 10)}, {"2", text('b', 10)}, {"3", text('c', 10)}, {"4", text('d', 10)}};
  const std::vector<ZipEntry> after = {{"1", text('x', 10)}, {"2", text('b', 10)}, {"3", text('y', 10)}, {"4", text('d', 10)}};
  const PackedDirectory old = directory_of(before);
  const PackedDirectory fresh = directory_of(after);

  // Entry 2 lies in a gap smaller than the merge gap: it is fetched with its neighbours, and the last gap,
  // before the tail that is held already, closes too.
  const DifferentialPlan merged = plan_differential(fresh, fresh.directory_offset, old, {.merge_gap = 1000, .range_size = 40});
  // The entries named 2 and 4 start out as FromInstalled; plan_fetches turns them into FromServer
  // because the merged span covers them whole.
  EXPECT_EQ(merged.sources, (std::vector<EntrySource>(4, FromServer{})));
  ASSERT_FALSE(merged.fetch.empty());
  EXPECT_EQ(merged.fetch.front().begin, 0u);
  EXPECT_EQ(merged.fetch.back().end, fresh.directory_offset);
  for (std::size_t i = 0; i < merged.fetch.size(); ++i) {
    EXPECT_LE(merged.fetch[i].size(), 40u);
    if (i > 0) {
      EXPECT_EQ(merged.fetch[i].begin, merged.fetch[i - 1].end);
    }
  }
  EXPECT_EQ(merged.fetch_bytes, fresh.directory_offset);

  // Entries inside the tail already held are never asked for again.
  const std::uint64_t held_from = fresh.entries[2].offset;
  const DifferentialPlan tail = plan_differential(fresh, held_from, old, {.merge_gap = 0, .range_size = 1 << 20});
  EXPECT_EQ(tail.sources[2], EntrySource(FromServer{}));
  // This entry is unchanged, but it begins past held_from, so the planner skips the lookup and
  // uses the tail's bytes.
  EXPECT_EQ(tail.sources[3], EntrySource(FromServer{}));
  // Only the entry named 1 is asked for: the one named 2 comes from its file, and the gap it
  // leaves before held_from is wider than 0.
  EXPECT_EQ(tail.fetch, (std::vector<ByteRange>{{0, fresh.entries[1].offset}}));
}

TEST(DifferentialPlan, AnUnchangedPackageFetchesNothingAndAnEmptyOneHasNothingToDo) {
  const std::vector<ZipEntry> entries = {{"a", text('a', 100)}, {"b", text('b', 100)}};
  const PackedDirectory directory = directory_of(entries);
  const DifferentialPlan same = plan_differential(directory, directory.directory_offset, directory);
  EXPECT_TRUE(same.fetch.empty());
  EXPECT_EQ(same.reproduced_bytes, 200u);

  const PackedDirectory empty = directory_of({});
  const DifferentialPlan none = plan_differential(empty, empty.directory_offset, directory);
  EXPECT_TRUE(none.sources.empty());
  EXPECT_TRUE(none.fetch.empty());
}

TEST(DifferentialPlan, ARepairFetchesEachDamagedEntryByItsOwnBytesAndTakesTheRestFromItsFile) {
  const std::vector<ZipEntry> entries = {{"0", text('a', 100)}, {"1", text('b', 100)}, {"2", text('c', 100)},
                                         {"3", text('d', 100)}, {"4", text('e', 100)}, {"5", text('f', 100)}};
  const PackedDirectory directory = directory_of(entries);
  const auto span = [&](std::size_t i) {
    return ByteRange{directory.entries[i].offset, directory.entries[i].offset + directory.entries[i].span()};
  };
  // Neighbours share a range; an entry between two damaged ones is never fetched, however small the gap;
  // a damaged entry in the tail at hand is not asked for.
  const std::uint64_t held_from = directory.entries[5].offset;
  const DifferentialPlan plan = plan_repair(directory, held_from, {true, false, true, true, false, true});
  EXPECT_EQ(plan.sources, (std::vector<EntrySource>{FromServer{}, FromInstalled{1}, FromServer{}, FromServer{},
                                                    FromInstalled{4}, FromServer{}}));
  // Damaged entry 5 starts at held_from, so its clipped span is empty and drops out; whole entry 4
  // keeps the second range from reaching the tail.
  EXPECT_EQ(plan.fetch, (std::vector<ByteRange>{span(0), {span(2).begin, span(3).end}}));
  // Entries 1 and 4 are compressed again, 100 bytes each.
  EXPECT_EQ(plan.reproduced_bytes, 200u);

  const DifferentialPlan whole = plan_repair(directory, directory.directory_offset, std::vector<bool>(6, false));
  EXPECT_TRUE(whole.fetch.empty());
  EXPECT_EQ(whole.sources[3], EntrySource(FromInstalled{3}));
}

}  // namespace
}  // namespace velkin
