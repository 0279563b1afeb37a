// Downloads a large resource from the loopback fault server in 4 MiB ranges and reports the time taken
// and how far the process's peak memory rose above what it held before: about the resource's size when
// the buffer is reserved once and filled in place, about twice that if it were regrown and copied.
//   fetch_bench [MiB, default 300]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/fault_server.hpp"
#include "update/range_fetch.hpp"

namespace {

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  std::string body(mib * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);

  velkin::testing::FaultServer server;
  server.serve("/package.zip", std::move(body));
  const double before = resident_mib();
  const auto start = std::chrono::steady_clock::now();
  const auto bytes = velkin::fetch(server.url("/package.zip"), velkin::FetchSettings{});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
    return 1;
  }
  std::printf("fetched %zu MiB in %zu requests: %.2f s, %.0f MiB/s\n", bytes->size() >> 20,
              server.requests().size(), seconds, static_cast<double>(mib) / seconds);
  std::printf("peak memory above the start: %.0f MiB (resource %zu MiB)\n", peak_mib() - before, mib);
  return 0;
}
