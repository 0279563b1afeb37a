// Times unpacking one package into an empty folder, as an install does once the package has arrived and
// been checked: the archive is read into memory first, then unpack_package writes it out. Each run
// starts from a removed destination, after a sync, so that writing back the run before does not count.
// Usage: unpack_bench ARCHIVE DESTINATION [RUNS]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "update/unpack.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: unpack_bench ARCHIVE DESTINATION [RUNS]\n");
    return 2;
  }
  const std::filesystem::path destination = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto archive = velkin::read_file(argv[1]);
  if (!archive) {
    fmt::print(stderr, "{}: {}\n", argv[1], archive.error().message());
    return 1;
  }
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove_all(destination);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    const auto files = velkin::unpack_package(*archive, destination);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!files) {
      fmt::print(stderr, "{}\n", files.error().display());
      return 1;
    }
    times.push_back(ms);
    fmt::print("run {}: {} files in {:.1f} ms\n", run + 1, *files, ms);
  }
  std::ranges::sort(times);
  fmt::print("median {:.1f} ms\n", times[times.size() / 2]);
  std::filesystem::remove_all(destination);
  return 0;
}
