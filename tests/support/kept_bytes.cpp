/*
 * Works out from the files on disk how much of each package a later launch need not fetch again. A
 * package whose marker holds its hash is complete; for the others the ranges listed in the partial
 * download's record are added up and taken off the package's size.
 */
#include "support/kept_bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "support/temp_folder.hpp"

namespace velkin::testing {

namespace fs = std::filesystem;

std::uint64_t held_by_partial(const fs::path& root, std::string_view digest, std::uint64_t size) {
  const fs::path folder = root / "Downloads";
  std::error_code error;
  if (fs::file_size(folder / fmt::format("{}.part", digest), error) != size || error) return 0;
  // "velkin partial <size>", then "<begin> <end>" per range held.
  std::istringstream lines(read_test_file(folder / fmt::format("{}.have", digest)));
  std::string heading, word;
  std::uint64_t stated = 0, held = 0, begin = 0, end = 0;
  // The record must state the same size as the archive, or its ranges count for nothing.
  if (!(lines >> heading >> word >> stated) || heading != "velkin" || word != "partial" || stated != size) return 0;
  while (lines >> begin >> end) held += end > begin ? end - begin : 0;
  // Clamped so that still_missing() cannot subtract more than the size. For 100 bytes, the lines
  // "0 40" and "60 100" hold 80, which leaves 20 missing.
  return std::min(held, size);
}

std::map<std::string, std::uint64_t> still_missing(const fs::path& root, const Manifest& manifest) {
  const fs::path version_folder = root / "Versions" / manifest.version;
  std::map<std::string, std::uint64_t> missing;
  for (const auto& entry : manifest.entries) {
    const bool unpacked = read_test_file(version_folder / fmt::format(".{}.unpacked", entry.name)) == entry.hash;
    missing[entry.name] = unpacked ? 0 : entry.size - held_by_partial(root, entry.hash, entry.size);
  }
  return missing;
}

}  // namespace velkin::testing
