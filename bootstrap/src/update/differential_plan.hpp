#pragma once
// Which bytes of a changed package to ask the server for, when an older version installed the package
// before: entries that the older version holds unchanged are compressed again here instead of fetched. A
// repair plans the same way, with the package's own installed files. Pure: the directories come in, a plan
// goes out.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/byte_range.hpp"
#include "release/zip_format.hpp"

namespace velkin {

// Where the rebuild takes one entry of the new archive from.
struct FromServer {  // the entry's bytes as fetched (or as held already, with the directory)
  friend bool operator==(const FromServer&, const FromServer&) = default;
};
struct FromInstalled {  // compressed again from the installed file of this entry of the older directory
  std::size_t entry = 0;
  friend bool operator==(const FromInstalled&, const FromInstalled&) = default;
};
using EntrySource = std::variant<FromServer, FromInstalled>;

struct DifferentialPlan {
  std::vector<EntrySource> sources;  // one per entry of the new directory, in archive order
  std::vector<ByteRange> fetch;      // what to ask for, in archive order, none larger than the range size
  std::uint64_t fetch_bytes = 0;     // their sum
  std::uint64_t reproduced_bytes = 0;  // the uncompressed size of the entries compressed here
};

struct PlanSettings {
  // Neighbouring ranges closer than this are asked for as one: a request costs more than a few bytes.
  std::uint64_t merge_gap = 64 * 1024;
  std::uint64_t range_size = 4 * 1024 * 1024;
};

// `fresh` is the new archive's directory, whose bytes from `held_from` to its end are held already (the
// tail fetched to read it); `installed` the directory of the same package as the older version installed
// it. An entry is taken from the older version when one of its entries has the same name, or failing that
// any name, with the same CRC-32, sizes and mode: its file then holds the same bytes, and the packer's
// compressor makes the same data of them.
DifferentialPlan plan_differential(const PackedDirectory& fresh, std::uint64_t held_from, const PackedDirectory& installed,
                                   const PlanSettings& settings = {});

// The plan that brings a package back into the very folder it was installed in: the entries marked
// `damaged` are fetched (as far as they lie before `held_from`, each by its own bytes alone), every other
// one is taken from its own installed file.
DifferentialPlan plan_repair(const PackedDirectory& installed, std::uint64_t held_from, const std::vector<bool>& damaged);

}  // namespace velkin
