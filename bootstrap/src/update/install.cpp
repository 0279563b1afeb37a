// install: brings one target's Linux channel up to date below the install root. Its steps, in order:
//
//   lock      take ROOT/install.lock, so that a second launch waits for this one instead of installing beside it
//   manifest  fetch the channel's manifest; a program with release keys fetches its signature too and
//             refuses it unless it is signed as update/release_trust says; parse it. The version folder is
//             ROOT/Versions/<version>
//   current?  the channel copy there matches the manifest and the client with its content is in place:
//             nothing to do (the fast path)
//   packages  for each package of the target, in manifest order, one of:
//               skip it: an earlier launch of this version, cut off, unpacked it (its marker says so);
//               take it over: an older version holds it unchanged, and its files are linked in;
//               differential: an older version holds an earlier build of it, so only the changed entries
//                 are fetched, the archive is rebuilt from them and the older files and checked against
//                 the digest, and unchanged files are linked in (update/differential);
//               whole: download, verify and unpack it.
//             What arrives is kept in ROOT/Downloads as it comes (update/partial_download), so a launch cut
//             off continues where it stopped. Then the package's directory .<package>.directory and, once
//             its files are on the disk, its marker .<package>.unpacked. Packages are fetched and verified
//             on threads of their own, in manifest order, while the installer unpacks; the archives held
//             never add up to more than the two largest packages of the manifest (on a slow link, one that
//             this holds back is fetched ahead into its partial meanwhile)
//   check     the client executable and its content are there
//   complete  write AppSettings.xml, <channel>.signed (the signing time, when checked), manifest.txt and,
//             last, <channel>.manifest: from then on the channel counts as complete, and an install cut
//             off at any earlier point is done again, keeping what it had finished
//   finish    delete older versions and what is left in ROOT/Downloads, let the bootstrapper replace itself,
//             report ready with the folder
//
// The names of all these files and folders belong to release/install_layout.

#include "update/install.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/mapped_file.hpp"
#include "base/text.hpp"
#include "base/tree_place.hpp"
#include "release/install_layout.hpp"
#include "release/manifest.hpp"
#include "release/zip_format.hpp"
#include "update/content_check.hpp"
#include "update/durable_markers.hpp"
#include "update/fetch.hpp"
#include "update/install_lock.hpp"
#include "update/package_check.hpp"
#include "update/release_trust.hpp"
#include "update/self_replace.hpp"
#include "update/unpack.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// One release of one channel, and where it lives once installed.
struct Release {
  Manifest manifest;
  std::string rendered;   // the manifest's canonical text, what the channel copy must hold
  fs::path folder;        // root/Versions/<version>
  fs::path channel_copy;  // <folder>/<channel>.manifest, written last: its presence marks the channel done
  std::optional<SigningTime> signed_at;  // when its signature was checked: recorded in signing_record
  fs::path signing_record;               // <folder>/<channel>.signed
};

// What the package steps share.
struct Installation {
  const fs::path& root;
  std::string_view base_url;
  const Release& release;
  const PackageFetcher& fetch_package;
  const InstallOptions& options;
};

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The client's settings file. The base URL is escaped: a query with "&" would make the file malformed.
std::string app_settings_text(std::string_view base_url) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Settings>\n"
      "\t<ContentFolder>content</ContentFolder>\n"
      "\t<BaseUrl>{}</BaseUrl>\n"
      "</Settings>\n",
      xml_escaped(base_url));
}

bool has_hash(const ManifestEntry& entry) { return !entry.hash.empty() && entry.hash != "-"; }

std::expected<Release, UpdateError> fetch_release(const fs::path& root, Target target, std::string_view base_url,
                                                  const ManifestFetcher& fetch_manifest, const ReleaseTrust& trust) {
  auto text = fetch_manifest(base_url, target);
  if (!text) return std::unexpected(text.error());
  if (auto beyond = manifest_beyond_limits(*text)) return std::unexpected(UpdateError::fetch(std::move(*beyond)));
  // Before anything of the manifest is used, the fast path included.
  const auto signed_at = check_release_signature(trust, root, target, base_url, *text);
  if (!signed_at) return std::unexpected(signed_at.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(UpdateError::fetch(manifest.error().message()));
  Release release;
  release.rendered = render_manifest(*manifest);
  release.folder = version_folder(root, manifest->version);
  release.channel_copy = channel_copy_path(release.folder, target);
  release.signed_at = *signed_at;
  release.signing_record = signing_time_path(release.folder, target);
  release.manifest = std::move(*manifest);
  return release;
}

// Complete for this very manifest, and nothing the client needs has gone missing since.
bool is_current(const Release& release, Target target) {
  return completed_channel_copy(release.folder, target) == release.rendered &&
         is_regular_file_following(release.folder / launch_executable(target)) && check_content(release.folder);
}

bool marker_matches(const fs::path& candidate, const ManifestEntry& entry) {
  const auto marker = read_text_file(package_marker_path(candidate, entry.name));
  return marker && trim_white_space(*marker) == entry.hash;
}

// The candidate must be complete for a channel that lists the package unchanged: the marker alone only
// says what was unpacked there, not that the folder still belongs to a complete install.
bool completed_channel_lists(const fs::path& candidate, const ManifestEntry& entry) {
  return std::ranges::any_of(completed_channel_manifests(candidate), [&](const Manifest& manifest) {
    return std::ranges::any_of(manifest.entries, [&](const ManifestEntry& listed) {
      return listed.name == entry.name && listed.folder == entry.folder && listed.hash == entry.hash;
    });
  });
}

// The older installed versions whose copy of an asset folder is the one the manifest lists.
std::vector<fs::path> reuse_candidates(const Installation& installation, const ManifestEntry& entry) {
  std::vector<fs::path> candidates;
  if (entry.folder.empty() || !has_hash(entry)) return candidates;
  for (const fs::path& candidate : version_folder_entries(installation.root)) {
    const std::string name = candidate.filename().native();
    if (!is_version_folder_name(name) || name == installation.release.manifest.version) continue;
    if (!marker_matches(candidate, entry) || !completed_channel_lists(candidate, entry)) continue;
    if (!is_directory_following(candidate / entry.folder)) continue;
    candidates.push_back(candidate);
  }
  return candidates;
}

// Takes over an unchanged asset folder from an older installed version instead of downloading it; the
// version it came from, or nothing when that did not work.
std::optional<fs::path> reuse_package(const Installation& installation, const ManifestEntry& entry,
                                      const fs::path& destination) {
  for (const fs::path& candidate : reuse_candidates(installation, entry)) {
    // Its files enter the new version as links to the same files. A placing that fails part-way leaves
    // what it placed; the next candidate or the download writes over it.
    if (place_tree(candidate / entry.folder, destination)) return candidate;
  }
  return std::nullopt;
}

// A package downloaded and checked against its hash (resumed from its partial, see download_checked), or
// why it could not be.
std::expected<Bytes, UpdateError> download_package(const Installation& installation, const ManifestEntry& entry,
                                                   PartialDownload* partial, std::stop_token stop) {
  return download_checked(entry, partial, [&](PartialDownload* keeping) {
    return installation.fetch_package(installation.base_url, installation.release.manifest.version, entry.name,
                                      entry.size, keeping, stop);
  });
}

// Sizes come from the server; a sum that wrapped around would show nonsense progress.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a package's download can hold at most: the size its manifest states, which the download enforces,
// and never more than any download may hold. A manifest stating huge sizes cannot widen the budget below.
std::uint64_t held_at_most(const ManifestEntry& entry) { return std::min(entry.size, fetch_size_bound); }

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// Only a digest in full can prove an archive rebuilt from other bytes; the manifest may give a prefix.
bool has_whole_digest(const ManifestEntry& entry) {
  return entry.hash.size() == 64 && std::ranges::all_of(entry.hash, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// How one package comes into the version folder.
struct PackageRoute {
  const ManifestEntry* entry = nullptr;
  bool unpacked = false;  // an earlier launch of this version unpacked it before it was cut off
  bool reusable = false;  // an older version holds it unchanged: its folder is taken over
  // A differential download: the older version's copy it starts from, its partial and its plan.
  std::optional<InstalledPackage> installed;
  std::shared_ptr<PartialDownload> partial;  // shared with the marker that discards it once written
  std::optional<DifferentialStart> start;
  std::uint64_t fetched = 0;   // bytes fetched for it so far (the tail read to plan a differential)
  std::uint64_t kept = 0;      // bytes its partial held from an earlier launch
  std::uint64_t fetching = 0;  // bytes it is expected to fetch in all
  std::string whole_because;   // why a package that an older version installed still comes whole
  std::optional<double> link_rate;  // bytes a second, as reading the directories showed it

  bool differential() const noexcept { return start.has_value(); }
};

// The archive bytes of ranges of one package, fetched into its partial.
ArchiveRangeFetch range_fetch_for(const Installation& installation, const ManifestEntry& entry,
                                  PartialDownload& partial, std::stop_token stop) {
  return [&installation, &entry, &partial, stop](std::span<const ByteRange> ranges) {
    return installation.options.fetch_ranges(installation.base_url, installation.release.manifest.version, entry.name,
                                             entry.size, ranges, partial, stop);
  };
}

// A whole download of a package rather than its differential rebuild, when the link is fast enough: the
// rebuild compresses the unchanged entries again, at about this rate on two threads here (libdeflate at the
// packer's level: 35 to 55 MB/s a thread on this project's machines), and a whole download inflates them
// instead, much faster.
constexpr double rebuild_rate_guess = 80e6;
constexpr double inflate_rate = 400e6;
constexpr std::uint64_t link_probe_size = 1024 * 1024;
constexpr std::string_view link_is_faster = "the link brings it sooner than it can be rebuilt";

bool whole_is_sooner(const ManifestEntry& entry, const DifferentialStart& start, const PartialDownload& partial,
                     double link_rate) {
  const double missing = static_cast<double>(entry.size - std::min(entry.size, partial.held_bytes()));
  const double reproduced = static_cast<double>(start.plan.reproduced_bytes);
  return missing / link_rate + reproduced / inflate_rate < reproduced / rebuild_rate_guess;
}

// Reads the new directory of a package that an older version installed and plans what to fetch of it; the
// route falls back to a whole download whenever that is not worth it or not possible.
void prepare_differential(const Installation& installation, PackageRoute& route, std::uint64_t at_least) {
  const ManifestEntry& entry = *route.entry;
  const std::uint64_t held = route.partial->held_bytes();
  auto start = start_differential(*route.installed, entry.size, *route.partial,
                                  range_fetch_for(installation, entry, *route.partial, {}), at_least);
  route.fetched = route.partial->held_bytes() - held;
  if (!start) {
    route.whole_because = start.error();
    return;
  }
  // Whole downloads beat differential ones that fetch most of the package anyway.
  const std::uint64_t tail = start->fresh.tail_size();
  if (saturating_add(start->plan.fetch_bytes, tail) > entry.size / 2) {
    route.whole_because = "most of it changed";
    return;
  }
  route.fetching = saturating_add(route.fetched, start->plan.fetch_bytes);
  route.start = std::move(*start);
}

std::vector<PackageRoute> route_packages(const Installation& installation, const std::vector<ManifestEntry>& packages) {
  std::vector<PackageRoute> routes;
  // A version folder that no channel completed yet was left by a launch that was cut off: what it unpacked
  // in full (its marker says so, written once the files were on the disk) stays. One that is complete for
  // another channel is unpacked over again, as always.
  const bool cut_off = completed_channel_manifests(installation.release.folder).empty();
  for (const auto& entry : packages) {
    PackageRoute route;
    route.entry = &entry;
    route.unpacked = cut_off && has_hash(entry) && marker_matches(installation.release.folder, entry);
    if (route.unpacked) {
      routes.push_back(std::move(route));
      continue;
    }
    route.reusable = !reuse_candidates(installation, entry).empty();
    route.fetching = route.reusable ? 0 : entry.size;
    // What is fetched of the package is kept as it arrives, under its digest, for a launch that follows a
    // cut-off one; a partial that cannot be kept costs only that.
    if (!route.reusable && has_whole_digest(entry)) {
      auto partial = PartialDownload::open(partial_downloads_folder(installation.root), entry.hash, entry.size);
      if (partial) route.partial = std::move(*partial);
    }
    if (route.partial) {
      route.kept = std::min(entry.size, route.partial->held_bytes());
      route.fetching = entry.size - route.kept;
      if (installation.options.fetch_ranges) {
        route.installed = find_installed_package(installation.root, installation.release.manifest.version, entry);
      }
    }
    routes.push_back(std::move(route));
  }
  // The directories of all differential candidates are read at once: a round trip each, not one after the
  // other. The largest one's read is made long enough to tell the link's rate from its round trips.
  const PackageRoute* largest = nullptr;
  for (const auto& route : routes) {
    if (route.installed && (largest == nullptr || route.entry->size > largest->entry->size)) largest = &route;
  }
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    for (auto& route : routes) {
      if (!route.installed) continue;
      const bool probe = &route == largest && installation.options.weigh_the_link;
      const std::uint64_t at_least = probe ? std::min(link_probe_size, route.entry->size / 4) : 0;
      readers.emplace_back([&installation, &route, at_least] { prepare_differential(installation, route, at_least); });
    }
  }
  std::uint64_t read = 0;
  for (const auto& route : routes) read += route.fetched;
  const double reading = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::optional<double> link_rate =
      read >= link_probe_size / 2 && reading > 0 ? std::optional(static_cast<double>(read) / reading) : std::nullopt;
  for (auto& route : routes) {
    if (route.differential() && link_rate && installation.options.weigh_the_link &&
        whole_is_sooner(*route.entry, *route.start, *route.partial, *link_rate)) {
      route.start.reset();
      route.whole_because = link_is_faster;
    }
    route.link_rate = link_rate;
  }
  std::vector<std::string> kept;
  for (auto& route : routes) {
    if (!route.partial) continue;
    kept.push_back(route.entry->hash);
    if (!route.differential()) {
      route.fetching = saturating_add(route.fetched, route.entry->size - std::min(route.entry->size, route.partial->held_bytes()));
    }
  }
  // Partials of other archives are left from installs that were cut off or have moved on.
  remove_other_partials(partial_downloads_folder(installation.root), kept);
  return routes;
}

// A downloaded archive: in memory, or mapped from the partial download that holds it whole.
class PackageArchive {
 public:
  explicit PackageArchive(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit PackageArchive(MappedFile mapped) : mapped_(std::move(mapped)) {}
  ByteView view() const { return mapped_ ? mapped_->view() : ByteView(bytes_); }

 private:
  Bytes bytes_;
  std::optional<MappedFile> mapped_;
};

// What a package's download brought: the archive whole, or a differential rebuilt and checked.
struct Obtained {
  std::optional<PackageArchive> archive;
  std::optional<RebuiltPackage> rebuilt;
  std::uint64_t fetched = 0;
  std::string note;  // for the launch log: how it came
};

// What a launch cut off before had fetched of the package already, for its note.
std::string kept_text(const PackageRoute& route) {
  return route.kept > 0 ? fmt::format(", {} kept from an earlier launch", megabytes(route.kept)) : std::string();
}

// The archive when its partial holds it whole (fetched ahead, or by a launch cut off before) and it proves
// its digest there: it is then unpacked from the file itself. Reading it back into memory first cost the
// 70 MB package of the long-link benchmark 80 ms after its last byte, most of it spent clearing new pages.
// Bytes that fail the digest are left to the download, which discards them and fetches the archive again.
std::optional<PackageArchive> held_whole(const ManifestEntry& entry, PartialDownload* partial) {
  if (partial == nullptr || partial->size() != entry.size || partial->held_bytes() < entry.size) return std::nullopt;
  auto mapped = partial->map();
  if (!mapped || !verify_package(entry, mapped->view())) return std::nullopt;
  return PackageArchive(std::move(*mapped));
}

std::expected<Obtained, UpdateError> obtain_whole(const Installation& installation, const PackageRoute& route,
                                                  std::string_view because, std::stop_token stop) {
  const ManifestEntry& entry = *route.entry;
  const std::uint64_t held = route.partial ? std::min(entry.size, route.partial->held_bytes()) : 0;
  auto archive = held_whole(entry, route.partial.get());
  if (!archive) {
    auto downloaded = download_package(installation, entry, route.partial.get(), std::move(stop));
    if (!downloaded) return std::unexpected(downloaded.error());
    archive.emplace(std::move(*downloaded));
  }
  const std::uint64_t fetched = saturating_add(route.fetched, entry.size - held);
  std::string note = fmt::format("{}: downloaded whole, {} fetched{}", entry.name, megabytes(fetched), kept_text(route));
  if (!because.empty()) note += fmt::format(" ({})", because);
  return Obtained{std::move(archive), std::nullopt, fetched, std::move(note)};
}

// Whether rebuilding the rest of a package is still sooner than fetching it. Once the plan's ranges have
// come, their rate tells the link's, and what the rebuild did so far tells its own; a whole download would
// fetch the unchanged entries instead (what was fetched stays, in the partial) and inflate them, which
// is quick. On a slow link the rebuild always wins; on loopback or a fast local network it may not.
// Without a measure of the link (too little fetched to tell it from the round trips) it goes on.
class RebuildBudget {
 public:
  RebuildBudget(const DifferentialStart& start, std::uint64_t asked, std::optional<double> link_rate)
      : reproduced_total_(start.plan.reproduced_bytes),
        asked_(asked),
        link_rate_(link_rate),
        began_(std::chrono::steady_clock::now()) {
    for (std::size_t i = 0; i < start.fresh.entries.size(); ++i) {
      if (std::holds_alternative<FromInstalled>(start.plan.sources[i])) reproduced_span_ += start.fresh.entries[i].span();
    }
  }

  // On the fetching thread, once the ranges asked for have all come.
  void fetched() { fetch_took_ = seconds_since_start(); }

  // `waited`: how long the rebuild stood waiting for fetched bytes, which is the link's time, not its own.
  bool worth_going_on(std::uint64_t reproduced, std::chrono::steady_clock::duration waited) const {
    const double fetch_took = fetch_took_;
    const double took = std::max(1e-3, seconds_since_start() - std::chrono::duration<double>(waited).count());
    // A few small files tell the rate of starting up rather than of compressing.
    if (reproduced < enough_to_tell || reproduced >= reproduced_total_) return true;
    // The plan's own ranges tell the link's rate best; failing them, reading the directories did.
    const bool measured = fetch_took > 0 && asked_ >= enough_to_tell;
    if (!measured && !link_rate_) return true;
    const double link_rate = measured ? static_cast<double>(asked_) / fetch_took : *link_rate_;
    const double rebuild_rate = static_cast<double>(reproduced) / took;
    const double left = static_cast<double>(reproduced_total_ - reproduced);
    const double left_compressed = static_cast<double>(reproduced_span_) * left / static_cast<double>(reproduced_total_);
    return left_compressed / link_rate + left / inflate_rate >= left / rebuild_rate;
  }

 private:
  static constexpr std::uint64_t enough_to_tell = 256 * 1024;

  double seconds_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  }

  std::uint64_t reproduced_total_;
  std::uint64_t reproduced_span_ = 0;
  std::uint64_t asked_;
  std::optional<double> link_rate_;
  std::chrono::steady_clock::time_point began_;
  std::atomic<double> fetch_took_ = 0;
};

// Fetches what the plan asks for while the archive is rebuilt from the older version's files; when the
// rebuild does not prove the digest, or the link turns out to bring the rest sooner, the package is
// downloaded whole instead, once, from what the partial holds.
std::expected<Obtained, UpdateError> obtain_differential(const Installation& installation, PackageRoute& route,
                                                         std::stop_token stop) {
  const ManifestEntry& entry = *route.entry;
  PartialDownload& partial = *route.partial;
  const DifferentialStart& start = *route.start;
  const std::uint64_t held_before = partial.held_bytes();
  std::vector<ByteRange> missing;
  std::uint64_t asked = 0;
  const auto held = partial.held();
  for (const ByteRange& range : start.plan.fetch) {
    for (const ByteRange& gap : missing_ranges(held, range)) {
      missing.push_back(gap);
      asked += gap.size();
    }
  }
  RebuildBudget budget(start, asked, route.link_rate);
  std::atomic<bool> fetch_ended = false;
  std::string fetch_failure;
  std::jthread fetcher([&](std::stop_token own) {
    if (!missing.empty()) {
      auto fetched = range_fetch_for(installation, entry, partial, own)(missing);
      if (fetched) budget.fetched();
      if (!fetched) fetch_failure = fetched.error();
    }
    fetch_ended = true;
  });
  const std::stop_callback pass_on(stop, [&fetcher] { fetcher.request_stop(); });
  auto rebuilt = rebuild_package(
      start.fresh, start.plan, *route.installed, partial, entry.hash, installation.options.rebuild,
      [&] { return stop.stop_requested() || (fetch_ended && !fetch_failure.empty()); },
      [&](std::uint64_t reproduced, std::chrono::steady_clock::duration waited) {
        return !installation.options.weigh_the_link || budget.worth_going_on(reproduced, waited);
      });
  // A fetch that failed before the rebuild gave up is the reason; one that failed because it was told to
  // stop is not.
  const bool fetch_failed_first = fetch_ended && !fetch_failure.empty();
  if (!rebuilt) fetcher.request_stop();
  fetcher.join();
  const std::uint64_t fetched = saturating_add(route.fetched, partial.held_bytes() - held_before);
  if (rebuilt) {
    return Obtained{std::nullopt, std::move(*rebuilt), fetched,
                    fmt::format("{}: differential, {} of {} fetched{}", entry.name, megabytes(fetched),
                                megabytes(entry.size), kept_text(route))};
  }
  if (stop.stop_requested()) return std::unexpected(UpdateError::fetch("the download was stopped"));
  route.fetched = fetched;
  return obtain_whole(installation, route, fetch_failed_first ? fetch_failure : rebuilt.error(), stop);
}

std::expected<Obtained, UpdateError> obtain_package(const Installation& installation, PackageRoute& route,
                                                    std::stop_token stop) {
  if (route.differential()) return obtain_differential(installation, route, std::move(stop));
  return obtain_whole(installation, route, route.whole_because, std::move(stop));
}

// Downloads and verifies the packages to download on threads of their own, started in manifest order,
// while the installer unpacks: the link works while the processor does. The downloads share the
// package connections earliest first, so the package needed next arrives first and the next ones fill
// the connections that its last ranges leave free. What they hold is bounded by the manifest's sizes: the
// archives downloading, waiting and being unpacked never add up to more than the two largest packages
// (a package larger than that alone still goes, by itself; a differential one counts as large as its
// package, which it may fall back to downloading). A download that fails ends the downloads; its error
// waits for the installer to reach that package, so failures show in the same order and with the same
// text as one package after the other.
//
// A package that the bound holds back, once the downloads have run a while (on a slow link), is fetched
// ahead into its partial download, which takes no memory, so that its ranges go out as soon as the
// connections have room for them: otherwise the last package of a release whose two largest packages come
// just before it starts only once the first of those is unpacked, and its last range then runs alone in
// slow start after every other has ended. Its turn in the bound comes in manifest order as before, and its
// download then takes the bytes from the partial and fetches what that lacks.
class PackageDownloads {
 public:
  // `arrived` is called once every download has brought what it will bring.
  PackageDownloads(const Installation& installation, std::vector<PackageRoute*> order, std::function<void()> arrived)
      : installation_(installation), order_(std::move(order)), arrived_(std::move(arrived)), results_(order_.size()) {
    std::vector<std::uint64_t> sizes;
    for (const PackageRoute* route : order_) sizes.push_back(held_at_most(*route->entry));
    std::ranges::sort(sizes, std::greater<>());
    for (std::size_t i = 0; i < std::min<std::size_t>(2, sizes.size()); ++i) budget_ = saturating_add(budget_, sizes[i]);
    for (std::size_t i = 0; i < std::min(download_threads, order_.size()); ++i) {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
  }
  // An install that ends early stops the downloads in flight and waits for their threads, about a second.
  ~PackageDownloads() = default;
  PackageDownloads(const PackageDownloads&) = delete;
  PackageDownloads& operator=(const PackageDownloads&) = delete;

  // What the download of `route` brought, once it has. Nothing when `route` is not among the downloads.
  std::optional<std::expected<Obtained, UpdateError>> take(const PackageRoute& route) {
    const auto index = index_of(route);
    if (!index) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[*index].has_value(); });
    auto obtained = std::move(*results_[*index]);
    results_[*index] = std::expected<Obtained, UpdateError>{};  // taken: what stays is empty
    return obtained;
  }

  // The installer is done with the package of `route`: its bytes no longer count against the bound.
  void done(const PackageRoute& route) {
    if (!index_of(route)) return;
    const std::lock_guard lock(mutex_);
    held_ -= std::min(held_, held_at_most(*route.entry));
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t download_threads = 3;
  // Only a download that has run this long fetches ahead: on a fast link the bound frees up sooner than
  // writing a package to the disk and reading it back would pay.
  static constexpr std::chrono::seconds fetch_ahead_after{2};

  // With the lock held: whether the package at `index` may be held now. Turns come in manifest order.
  bool fits(std::size_t index) const {
    return index == granted_ && (held_ == 0 || saturating_add(held_, held_at_most(*order_[index]->entry)) <= budget_);
  }

  bool fetches_ahead(std::size_t index) const {
    const PackageRoute& route = *order_[index];
    return route.partial && !route.differential() && installation_.options.fetch_ranges &&
           std::chrono::steady_clock::now() - began_ >= fetch_ahead_after;
  }

  // Fetches the package into its partial; whatever fails here, its download proper fetches again.
  void fetch_ahead(PackageRoute& route, std::stop_token stop) {
    PartialDownload& partial = *route.partial;
    const std::uint64_t held = partial.held_bytes();
    const ByteRange whole[] = {{0, route.entry->size}};
    (void)range_fetch_for(installation_, *route.entry, partial, std::move(stop))(whole);
    route.fetched = saturating_add(route.fetched, partial.held_bytes() - std::min(held, partial.held_bytes()));
  }

  std::optional<std::size_t> index_of(const PackageRoute& route) const {
    const auto position = std::ranges::find(order_, &route);
    if (position == order_.end()) return std::nullopt;
    return static_cast<std::size_t>(position - order_.begin());
  }

  void run(std::stop_token stop) {
    for (;;) {
      std::size_t index = 0;
      bool ahead = false;
      {
        std::unique_lock lock(mutex_);
        const auto may_start = [&] { return failed_ || next_ == order_.size() || fits(next_) || fetches_ahead(next_); };
        // Time alone makes a package fetch ahead, so the wait looks again once that time has come.
        changed_.wait_until(lock, stop, began_ + fetch_ahead_after, may_start);
        if (!changed_.wait(lock, stop, may_start) || failed_ || next_ == order_.size()) return;
        index = next_++;
        ahead = !fits(index);
        if (!ahead) take_turn(index);
      }
      if (ahead) {
        fetch_ahead(*order_[index], stop);
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return failed_ || fits(index); }) || failed_) return;
        take_turn(index);
      }
      auto obtained = obtain_package(installation_, *order_[index], stop);
      const std::lock_guard lock(mutex_);
      failed_ = failed_ || !obtained.has_value();
      results_[index] = std::move(obtained);
      if (++arrived_count_ == order_.size() && arrived_) arrived_();
      changed_.notify_all();
    }
  }

  // With the lock held: the package at `index` counts against the bound from now on.
  void take_turn(std::size_t index) {
    held_ = saturating_add(held_, held_at_most(*order_[index]->entry));
    ++granted_;
    changed_.notify_all();
  }

  const Installation& installation_;
  const std::vector<PackageRoute*> order_;
  const std::function<void()> arrived_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::uint64_t budget_ = 0;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t next_ = 0;      // the next package to start
  std::size_t granted_ = 0;   // the packages, in manifest order, that have had their turn in the bound
  std::size_t arrived_count_ = 0;
  std::uint64_t held_ = 0;    // manifest sizes of the packages started and not yet done with
  bool failed_ = false;
  std::vector<std::optional<std::expected<Obtained, UpdateError>>> results_;
  std::vector<std::jthread> threads_;  // last: they stop and are joined before the rest goes
};

// Keeps the directory of the archive just installed beside it, for the next upgrade to start from; an
// archive not shaped as our packer writes them has none worth keeping.
void keep_directory(const fs::path& version_folder, const ManifestEntry& entry, ByteView tail) {
  const fs::path path = package_directory_path(version_folder, entry.name);
  std::error_code ignored;
  fs::remove(path, ignored);
  if (!tail.empty()) (void)write_file(path, tail);
}

ByteView packed_tail(ByteView archive) {
  const auto directory = read_packed_directory(archive, archive.size());
  if (!directory || !std::holds_alternative<PackedDirectory>(*directory)) return {};
  return archive.subspan(static_cast<std::size_t>(std::get<PackedDirectory>(*directory).directory_offset));
}

std::expected<void, UpdateError> unpack_whole(const std::expected<Obtained, UpdateError>& obtained,
                                              const fs::path& version_folder, const ManifestEntry& entry,
                                              const fs::path& destination) {
  if (!obtained) return std::unexpected(obtained.error());
  const ByteView archive = obtained->archive->view();
  if (auto unpacked = unpack_package(archive, destination); !unpacked) return std::unexpected(unpacked.error());
  keep_directory(version_folder, entry, packed_tail(archive));
  return {};
}

// Places a rebuilt differential package; whatever goes wrong on the way, the package comes whole instead.
std::expected<Obtained, UpdateError> place_differential(const Installation& installation, PackageRoute& route,
                                                        Obtained obtained, const fs::path& destination) {
  const ManifestEntry& entry = *route.entry;
  const DifferentialStart& start = *route.start;
  auto placed = place_package(start.fresh, start.plan, *obtained.rebuilt, *route.installed, *route.partial, destination);
  if (placed) {
    Bytes tail(static_cast<std::size_t>(start.fresh.tail_size()));
    if (route.partial->read(start.fresh.directory_offset, tail)) keep_directory(installation.release.folder, entry, tail);
    return obtained;
  }
  route.fetched = obtained.fetched;
  auto whole = obtain_whole(installation, route, placed.error(), {});
  if (!whole) return whole;
  if (auto unpacked = unpack_whole(whole, installation.release.folder, entry, destination); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  return whole;
}

// Takes over an unchanged package from an older version, with the directory kept beside it there.
bool reuse_unchanged(const Installation& installation, const ManifestEntry& entry, const fs::path& destination) {
  const auto from = reuse_package(installation, entry, destination);
  if (!from) return false;
  const auto kept = read_file(package_directory_path(*from, entry.name));
  const auto directory = kept ? read_kept_directory(*kept) : std::unexpected(std::string());
  const bool whole = directory && directory->archive_size == entry.size;
  keep_directory(installation.release.folder, entry, whole ? ByteView(*kept) : ByteView());
  return true;
}

// Brings one package into the version folder; the bytes it fetched, and how it came, for the log.
std::expected<Obtained, UpdateError> install_package(const Installation& installation, PackageRoute& route,
                                                     PackageDownloads& downloads, DurableMarkers& markers) {
  const ManifestEntry& entry = *route.entry;
  const fs::path& version_folder = installation.release.folder;
  if (route.unpacked) return Obtained{{}, {}, 0, fmt::format("{}: unpacked by an earlier launch", entry.name)};
  const fs::path destination = entry.folder.empty() ? version_folder : version_folder / entry.folder;
  if (auto created = create_folders(destination); !created) return std::unexpected(UpdateError::io(created.error()));
  Obtained result;
  if (route.reusable && reuse_unchanged(installation, entry, destination)) {
    result.note = fmt::format("{}: reused from an older version", entry.name);
  } else {
    // Downloaded ahead, or (when a copy expected to work did not) now.
    auto obtained = downloads.take(route);
    if (!obtained) obtained = obtain_whole(installation, route, "its older copy could not be reused", {});
    if (obtained->has_value() && (*obtained)->rebuilt) {
      auto placed = place_differential(installation, route, std::move(**obtained), destination);
      downloads.done(route);
      if (!placed) return std::unexpected(placed.error());
      result = std::move(*placed);
    } else {
      auto unpacked = unpack_whole(*obtained, version_folder, entry, destination);
      downloads.done(route);
      if (!unpacked) return std::unexpected(unpacked.error());
      result = std::move(**obtained);
      result.archive.reset();
    }
  }
  // Only a help for later launches; an unwritable marker costs a download then, nothing now. The partial
  // goes once the marker is there: a launch cut off before then takes the package from its bytes.
  if (has_hash(entry)) {
    markers.written(package_marker_path(version_folder, entry.name), entry.hash, [partial = route.partial] {
      if (partial) partial->discard();
    });
  } else if (route.partial) {
    route.partial->discard();
  }
  return result;
}

std::expected<void, UpdateError> install_packages(const Installation& installation,
                                                  const std::vector<ManifestEntry>& packages, DurableMarkers& markers,
                                                  Reporter& reporter) {
  std::vector<PackageRoute> routes = route_packages(installation, packages);
  // The bytes this install fetches, as far as they can be told before; a package that falls back to a
  // whole download adds what it fetches beyond that when it is done.
  std::uint64_t total = 0;
  for (const auto& route : routes) total = saturating_add(total, route.fetching);
  std::uint64_t done = 0;
  std::vector<PackageRoute*> to_download;
  for (auto& route : routes) {
    if (!route.reusable && !route.unpacked) to_download.push_back(&route);
  }
  // Once every package is here the install is about to end: a flush begun now would only hold it up.
  PackageDownloads downloads(installation, std::move(to_download), [&markers] { markers.hold(); });
  for (auto& route : routes) {
    auto installed = install_package(installation, route, downloads, markers);
    if (!installed) return std::unexpected(installed.error());
    reporter.note(installed->note);
    total = saturating_add(total - std::min(total, route.fetching), installed->fetched);
    done = saturating_add(done, installed->fetched);
    reporter.progress(done, total);
  }
  return {};
}

std::expected<void, UpdateError> check_installation(const fs::path& version_folder, Target target) {
  const std::string_view executable = launch_executable(target);
  if (!is_regular_file_following(version_folder / executable)) {
    return std::unexpected(UpdateError::unpack(fmt::format("{} is missing", executable)));
  }
  if (auto content = check_content(version_folder); !content) {
    return std::unexpected(UpdateError::unpack(fmt::format("{} is missing", content.error())));
  }
  return {};
}

// The channel copy comes last: until it is written, the next launch installs again.
std::expected<void, UpdateError> write_completion_files(const Release& release, std::string_view base_url) {
  std::vector<std::pair<fs::path, std::string>> files{{app_settings_path(release.folder), app_settings_text(base_url)}};
  if (release.signed_at) files.emplace_back(release.signing_record, signing_time_record(*release.signed_at));
  files.emplace_back(version_manifest_path(release.folder), release.rendered);
  files.emplace_back(release.channel_copy, release.rendered);
  for (const auto& [path, text] : files) {
    if (auto written = write_file(path, text); !written) return std::unexpected(UpdateError::io(written.error()));
  }
  return {};
}

std::expected<void, UpdateError> install_release(const Installation& installation, Target target, Reporter& reporter) {
  const auto packages = select_packages(installation.release.manifest, target);
  const std::string_view wording = has_installed_versions(installation.root) ? "Upgrading" : "Installing";
  if (auto created = make_version_folder(installation.root, installation.release.manifest.version); !created) {
    return std::unexpected(UpdateError::io(created.error()));
  }
  reporter.stage(fmt::format("{} {} ...", wording, product_name));
  // Until the version is complete, a marker is written only once its package's files are on the disk; an
  // install that fails or is cut off keeps what it finished for the next launch of this version.
  DurableMarkers markers(installation.release.folder);
  if (auto installed = install_packages(installation, packages, markers, reporter); !installed) return installed;
  reporter.stage(fmt::format("Configuring {}...", product_name));
  if (auto checked = check_installation(installation.release.folder, target); !checked) return checked;
  if (auto written = write_completion_files(installation.release, installation.base_url); !written) return written;
  markers.completed();
  return {};
}

void finish(const fs::path& root, const Release& release, Reporter& reporter, const BootstrapperReplacer& replace) {
  prune_versions(root, release.manifest.version);
  // Every partial of this release was used up; any other belongs to a release that is not installed.
  std::error_code ignored;
  fs::remove_all(partial_downloads_folder(root), ignored);
  replace(release.folder);
  reporter.installed(release.manifest.version, release.folder);
}

}  // namespace

std::vector<ManifestEntry> select_packages(const Manifest& manifest, Target target) {
  const auto assets = asset_folders(target);
  const auto executables = executable_packages(target);
  std::vector<ManifestEntry> selected;
  for (const auto& entry : manifest.entries) {
    const bool asset = std::find(assets.begin(), assets.end(), entry.folder) != assets.end();
    const bool executable =
        entry.folder.empty() && std::find(executables.begin(), executables.end(), entry.name) != executables.end();
    if (asset || executable) selected.push_back(entry);
  }
  return selected;
}

std::expected<fs::path, UpdateError> install(const fs::path& root, Target target, std::string_view base_url,
                                             const ManifestFetcher& fetch_manifest, const PackageFetcher& fetch_package,
                                             Reporter& reporter, const BootstrapperReplacer& replace_bootstrapper,
                                             const InstallOptions& options) {
  reporter.stage(fmt::format("Connecting to {}...", product_name));
  // Two launches at the same moment would otherwise unpack over each other and delete each other's
  // folders; the second one waits and then normally finds the channel current. It says so, so that the
  // player does not watch "Connecting" for the whole of another launch's install.
  const InstallLock lock = InstallLock::wait(root, [&reporter] { reporter.stage(waiting_for_another_launch); });
  // A first install asks for its packages right after the manifest.
  const std::shared_ptr<void> connections =
      options.connect_ahead && !has_installed_versions(root) ? options.connect_ahead(base_url) : nullptr;
  auto release = fetch_release(root, target, base_url, fetch_manifest, options.trust);
  if (!release) return std::unexpected(release.error());
  if (!is_current(*release, target)) {
    const Installation installation{root, base_url, *release, fetch_package, options};
    if (auto installed = install_release(installation, target, reporter); !installed) {
      return std::unexpected(installed.error());
    }
  }
  finish(root, *release, reporter, replace_bootstrapper);
  return release->folder;
}

std::expected<fs::path, UpdateError> install(const fs::path& root, Target target, std::string_view base_url,
                                             const ManifestFetcher& fetch_manifest, const PackageFetcher& fetch_package,
                                             Reporter& reporter) {
  return install(root, target, base_url, fetch_manifest, fetch_package, reporter,
                 [](const fs::path& version_folder) { replace_bootstrapper(version_folder); });
}

}  // namespace velkin
