/*
 * Builds one release per row of a table, serves them all from one nginx and remembers which files
 * each should install. The constructor does the building: every row becomes a folder on disk, a
 * Release record and an nginx location, and the server is created last from the collected
 * locations. A Step's numeric value indexes both the table and the records. The checking functions
 * compare those remembered files with an installation on disk, or with a listing the demo client
 * wrote, and return their findings as text.
 */
#include "support/upgrade_releases.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <random>
#include <sstream>

#include "support/demo_client.hpp"
#include "support/launch_sandbox.hpp"
#include "support/release_builder.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t executable_mode = 0100755;
constexpr std::string_view player_channel = "LinuxPlayer64";

// The standard fixes mt19937's output for a given seed, so every run gets the same bytes. Each
// draw supplies one byte, its lowest eight bits.
std::string noise(std::size_t size, unsigned seed = 13) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

struct StepPlan {
  Step step;
  std::string_view name;
  std::string_view client_suffix;        // appended to the demo client: the executables differ per step
  std::string_view bootstrapper_suffix;  // appended to the program under test: it replaces itself
  bool packed = false;                   // archives as our packer writes them
  bool content_changes = false;          // a content file changed and one added
};

// Rows must stand in the order of Step's enumerators, because lookups use the enumerator as an
// index: Step::Differential is 4 and must find plans[4] and releases_[4]. PackedFirst has the same
// empty suffixes as First, so the two install equal files and only the archives' encoding differs.
constexpr StepPlan plans[] = {
    {Step::First, "first", "", ""},
    {Step::Reusing, "reusing", "\n#reusing", ""},
    {Step::Replacing, "replacing", "\n#replacing", "\n"},
    {Step::PackedFirst, "packed-first", "", "", true},
    {Step::Differential, "differential", "\n#differential", "", true, true},
};

}  // namespace

UpgradeReleases::UpgradeReleases() {
  const std::string demo = read_test_file(demo_client_path());
  const std::string program = bootstrapper_bytes();
  const std::string content_noise = noise(1536 * 1024);
  std::string locations;
  for (const auto& plan : plans) {
    Release release;
    release.version = fmt::format("version-reliability-{}-linux", plan.name);
    // Every step takes the default build, and the executables' entries are replaced below, so the
    // suffixes alone decide whether two steps' programs differ.
    ReleaseSpec release_plan = client_release(release.version);
    // Stored, not deflated: packing megabytes of program takes a while otherwise.
    package(release_plan, "bootstrapper").entries = {
        {"VelkinBootstrapper", program + std::string(plan.bootstrapper_suffix), executable_mode, false}};
    package(release_plan, "client").entries = {{"VelkinPlayerBeta", demo + std::string(plan.client_suffix), executable_mode}};
    package(release_plan, "studio").entries = {{"VelkinStudio", demo + std::string(plan.client_suffix), executable_mode}};
    auto& content = package(release_plan, "content").entries;
    content.push_back({"textures/noise.tex", content_noise, 0100644, false});
    if (plan.content_changes) {
      for (auto& entry : content) {
        if (entry.name == "scripts/main.lua") entry.contents = "print('hello again')\n";
      }
      // Added after the loop, since push_back may move the entries the loop walks. The other seed
      // matters: with 13 these bytes would repeat the first 256 KiB of noise.tex.
      content.push_back({"textures/detail.tex", noise(256 * 1024, 17), 0100644, false});
    }
    release_plan.packed = plan.packed;

    const fs::path served = folder_ / plan.name;
    const auto manifests = write_release(served, release_plan);
    const Manifest& manifest = manifests.at(std::string(player_channel));
    release.manifest_text = render_manifest(manifest);
    release.manifest = manifest;
    // Only packages listed in the player channel's manifest are expected in an installation.
    for (const auto& entry : manifest.entries) {
      for (const auto& file : package(release_plan, entry.name).entries) {
        if (file.name.ends_with('/')) continue;
        // With folder "a", textures/noise.tex is expected at a/textures/noise.tex; a package
        // without a folder unpacks straight into the version folder.
        const std::string path = entry.folder.empty() ? file.name : entry.folder + "/" + file.name;
        release.files[path] = {file.contents, (file.mode & 0111) != 0};
      }
    }
    releases_.push_back(std::move(release));
    // nginx puts the alias in place of the matched prefix, so both end in a slash. Doubled braces
    // come out of fmt as single ones.
    locations += fmt::format("    location /{0}/deploy/ {{ alias {1}/; }}\n", plan.name, served.string());
  }
  // An exact "location =" wins over the prefix, so only content.zip is slowed: 1.5 MiB of noise at
  // 400 KiB/s takes about 3.8 seconds.
  locations += fmt::format(
      "    location /slow/deploy/ {{ alias {0}/; }}\n"
      "    location = /slow/deploy/{1}/content.zip {{ alias {0}/{1}/content.zip; limit_rate 400k; }}\n",
      (folder_ / "first").string(), releases_.front().version);
  NginxOptions options;
  options.release = folder_ / "first";
  options.extra_server_config = locations;
  // Needs the complete location text, so it comes after the loop. nginx_ is declared after folder_
  // and is therefore destroyed first, while the served files still exist.
  nginx_ = std::make_unique<NginxServer>(std::move(options));
}

std::string UpgradeReleases::base_url(Step step) const {
  return fmt::format("{}/{}", nginx_->base_url(), plans[static_cast<int>(step)].name);
}

std::string UpgradeReleases::slow_base_url() const { return nginx_->base_url() + "/slow"; }

std::filesystem::path UpgradeReleases::release_folder(Step step) const {
  return folder_ / plans[static_cast<int>(step)].name;
}

std::string UpgradeReleases::version(Step step) const { return release(step).version; }

const std::map<std::string, ExpectedFile>& UpgradeReleases::files(Step step) const { return release(step).files; }

const std::string& UpgradeReleases::manifest_text(Step step) const { return release(step).manifest_text; }

void serve_release(FaultServer& server, const UpgradeReleases& releases, Step step, const Reply& archives) {
  const fs::path served = releases.release_folder(step);
  for (const auto& entry : fs::recursive_directory_iterator(served)) {
    if (!entry.is_regular_file()) continue;
    // Manifests get the default reply, so a delay or fault in archives touches the .zip files
    // alone.
    const Reply reply = entry.path().extension() == ".zip" ? archives : Reply{};
    server.serve("/deploy/" + fs::relative(entry.path(), served).string(), read_test_file(entry.path()), reply);
  }
}

std::vector<std::string> installation_faults(const fs::path& root, const UpgradeReleases& releases, Step step,
                                             bool alone) {
  std::vector<std::string> faults;
  const fs::path folder = root / "Versions" / releases.version(step);
  for (const auto& [path, expected] : releases.files(step)) {
    struct stat info {};
    // A folder or other non-regular file at the path also counts as missing. The else-if chain
    // reports at most one fault per file.
    if (::stat((folder / path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      faults.push_back(path + " is missing");
    } else if (read_test_file(folder / path) != expected.contents) {
      faults.push_back(path + " differs from its package");
    } else if (expected.executable && (info.st_mode & 0100) == 0) {
      faults.push_back(path + " is not executable");
    }
  }
  const fs::path mark = folder / fmt::format("{}.manifest", player_channel);
  // A missing mark reads as an empty string and is compared like any other contents.
  if (read_test_file(mark) != releases.manifest_text(step)) faults.push_back(mark.filename().string() + " is wrong");
  if (!alone) return faults;
  std::error_code error;
  for (fs::directory_iterator it(root / "Versions", error), end; !error && it != end; it.increment(error)) {
    if (it->path() != folder) faults.push_back("left beside it: " + it->path().filename().string());
  }
  // A failed open or increment ends the loop just as reaching the last entry does, so the error
  // has to be looked at afterwards.
  if (error) faults.push_back("Versions cannot be read: " + error.message());
  return faults;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The cast keeps bytes from 0x80 up from being sign-extended into the hash's upper bits. The
  // product wraps modulo 2^64, and empty input returns the starting value.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

// Each line of the listing is path, size and hash, separated by tabs, and is split at the first
// tab only. An empty file must therefore be listed with "0", a tab and "cbf29ce484222325". Listed
// files that are not expected are no fault.
std::vector<std::string> started_tree_faults(const std::string& listing, const std::map<std::string, ExpectedFile>& files) {
  std::map<std::string, std::string> listed;  // path -> "size\thash"
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) listed[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::vector<std::string> faults;
  for (const auto& [path, expected] : files) {
    const auto found = listed.find(path);
    if (found == listed.end()) {
      faults.push_back(path + " was missing when the client started");
    } else if (found->second != fmt::format("{}\t{:016x}", expected.contents.size(), fnv1a(expected.contents))) {
      faults.push_back(path + " was not its package's file when the client started");
    }
  }
  return faults;
}

}  // namespace velkin::testing
