#include "update/differential_plan.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace velkin {
namespace {

using Content = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

Content content_of(const ZipEntryRecord& entry) {
  return {entry.crc32, entry.size, entry.compressed_size, entry.mode};
}

// The installed entry that holds the same bytes: the one of the same name first, else any.
class InstalledEntries {
 public:
  explicit InstalledEntries(const PackedDirectory& installed) : installed_(installed) {
    for (std::size_t i = 0; i < installed.entries.size(); ++i) {
      by_name_.emplace(installed.entries[i].name, i);
      by_content_.emplace(content_of(installed.entries[i]), i);
    }
  }

  std::optional<std::size_t> holding(const ZipEntryRecord& entry) const {
    if (const auto named = by_name_.find(entry.name); named != by_name_.end()) {
      if (content_of(installed_.entries[named->second]) == content_of(entry)) return named->second;
    }
    if (const auto same = by_content_.find(content_of(entry)); same != by_content_.end()) return same->second;
    return std::nullopt;
  }

 private:
  const PackedDirectory& installed_;
  std::map<std::string_view, std::size_t> by_name_;
  std::map<Content, std::size_t> by_content_;
};

// Fills in what to fetch for the entries whose source is the server: their spans up to the held tail,
// neighbours merged, split at the range size.
void plan_fetches(const PackedDirectory& fresh, std::uint64_t held_from, const PlanSettings& settings,
                  DifferentialPlan& plan) {
  // The spans of the entries to fetch, neighbours merged; an entry in a gap that closes is fetched too.
  std::vector<ByteRange> spans;
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    if (!std::holds_alternative<FromServer>(plan.sources[i])) continue;
    const ZipEntryRecord& entry = fresh.entries[i];
    const ByteRange span{entry.offset, std::min(entry.offset + entry.span(), held_from)};
    if (span.begin >= span.end) continue;
    if (!spans.empty() && span.begin - spans.back().end <= settings.merge_gap) {
      spans.back().end = span.end;
    } else {
      spans.push_back(span);
    }
  }
  if (!spans.empty() && held_from - spans.back().end <= settings.merge_gap) spans.back().end = held_from;
  // Entries and spans both run in archive order.
  auto span = spans.begin();
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const ZipEntryRecord& entry = fresh.entries[i];
    while (span != spans.end() && span->end <= entry.offset) ++span;
    if (span != spans.end() && span->begin <= entry.offset && entry.offset + entry.span() <= span->end) {
      plan.sources[i] = FromServer{};
    }
  }

  for (const ByteRange& span : spans) {
    for (std::uint64_t begin = span.begin; begin < span.end; begin += settings.range_size) {
      plan.fetch.push_back({begin, std::min(span.end, begin + settings.range_size)});
    }
    plan.fetch_bytes += span.size();
  }
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    if (std::holds_alternative<FromInstalled>(plan.sources[i])) plan.reproduced_bytes += fresh.entries[i].size;
  }
}

}  // namespace

DifferentialPlan plan_differential(const PackedDirectory& fresh, std::uint64_t held_from, const PackedDirectory& installed,
                                   const PlanSettings& settings) {
  const InstalledEntries holders(installed);
  DifferentialPlan plan;
  plan.sources.reserve(fresh.entries.size());
  for (const ZipEntryRecord& entry : fresh.entries) {
    const auto holder = entry.offset >= held_from ? std::nullopt : holders.holding(entry);
    if (holder) {
      plan.sources.emplace_back(FromInstalled{*holder});
    } else {
      plan.sources.emplace_back(FromServer{});
    }
  }
  plan_fetches(fresh, held_from, settings, plan);
  return plan;
}

DifferentialPlan plan_repair(const PackedDirectory& installed, std::uint64_t held_from, const std::vector<bool>& damaged) {
  DifferentialPlan plan;
  plan.sources.reserve(installed.entries.size());
  for (std::size_t i = 0; i < installed.entries.size(); ++i) {
    if (i < damaged.size() && damaged[i]) {
      plan.sources.emplace_back(FromServer{});
    } else {
      plan.sources.emplace_back(FromInstalled{i});
    }
  }
  // Without a merge gap, only the damaged entries' own bytes are asked for, and no whole neighbour is fetched
  // and written again.
  plan_fetches(installed, held_from, {.merge_gap = 0}, plan);
  return plan;
}

}  // namespace velkin
