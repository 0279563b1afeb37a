// One cold install of the player channel through the program's own install code, with the seams the
// program keeps closed opened for benchmarks:
//   install_run ROOT BASE_URL [--ca FILE] [--parallel N]   from a release server (HTTP or HTTPS); --ca trusts
//                                                          a test authority, --parallel sets the ranges in flight
//                                                          per package within the shared connections
//   install_run ROOT --from-folder RELEASE                 the local floor: the same packages read from disk,
//                                                          hashed, inflated and written, with no network
// Prints the stages and "ready: <version>"; the bootstrapper is never replaced.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/files.hpp"
#include "launch/console_reporter.hpp"
#include "release/channels.hpp"
#include "update/fetch.hpp"
#include "update/install.hpp"
#include "update/range_fetch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velkin;

int usage() {
  std::fprintf(stderr, "usage: install_run ROOT BASE_URL [--ca FILE] [--parallel N] | ROOT --from-folder RELEASE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const fs::path root = argv[1];
  std::string base = argv[2];
  std::optional<fs::path> release;
  std::string authority;
  FetchSettings settings;
  std::optional<int> parallel;
  const bool from_folder = base == "--from-folder";
  for (int i = from_folder ? argc : 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    if (option == "--ca") {
      auto text = read_text_file(argv[++i]);
      if (!text) return usage();
      authority = std::move(*text);
    } else if (option == "--parallel") {
      parallel = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (from_folder) {
    if (argc != 4) return usage();
    release = argv[3];
    base = "file:";
  }
  settings.transport.ca_bundle = authority;

  const ManifestFetcher manifest = [&](std::string_view base_url, Target target) -> std::expected<std::string, UpdateError> {
    const std::string_view channel = channel_name(ReleaseOs::Linux, target);
    if (release) {
      auto text = read_text_file(*release / channel / "manifest.txt");
      if (!text) return std::unexpected(UpdateError::fetch(text.error().message()));
      return std::move(*text);
    }
    auto bytes = fetch(manifest_url(base_url, channel), settings);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(as_text(*bytes));
  };
  const PackageFetcher package = [&](std::string_view base_url, std::string_view version, std::string_view name,
                                     std::uint64_t size, PartialDownload* partial,
                                     std::stop_token stop) -> std::expected<Bytes, UpdateError> {
    if (release) {
      auto bytes = read_file(*release / version / fmt::format("{}.zip", name));
      if (!bytes) return std::unexpected(UpdateError::fetch(bytes.error().message()));
      return std::move(*bytes);
    }
    // As the program does it, with the test authority.
    FetchSettings own = package_fetch_settings(std::move(stop));
    own.stated_size = size;
    own.partial = partial;
    own.transport = settings.transport;
    if (parallel) own.parallel_ranges = *parallel;
    return fetch(package_url(base_url, version, name), own);
  };
  ConsoleReporter reporter;
  const auto installed = install(root, Target::Player, base, manifest, package, reporter, [](const fs::path&) {});
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().display().c_str());
    return 1;
  }
  return 0;
}
