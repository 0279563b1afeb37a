// install: brings one target's Linux channel up to date below the install root. Its steps, in order:
//
//   lock      take ROOT/install.lock, so that a second launch waits for this one instead of installing beside it
//   manifest  fetch the channel's manifest; a program with release keys fetches its signature too and
//             refuses it unless it is signed as update/release_trust says; parse it. The version folder is
//             ROOT/Versions/<version>
//   current?  the channel copy there matches the manifest and the client with its content is in place:
//             nothing to do (the fast path)
//   packages  for each package of the target, in manifest order: copy an unchanged asset folder from an
//             older version, or download, verify and unpack it; then write its marker .<package>.unpacked.
//             The packages to download are fetched and verified on threads of their own, in manifest
//             order, while the installer unpacks; the archives held never add up to more than the two
//             largest packages of the manifest
//   check     the client executable and its content are there
//   complete  write AppSettings.xml, <channel>.signed (the signing time, when checked), manifest.txt and,
//             last, <channel>.manifest: from then on the channel counts as complete, and an install cut
//             off at any earlier point is simply done again
//   finish    delete older versions, let the bootstrapper replace itself, report ready with the folder
//
// The names of all these files and folders belong to release/install_layout.

#include "update/install.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/tree_copy.hpp"
#include "release/install_layout.hpp"
#include "release/manifest.hpp"
#include "update/content_check.hpp"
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

// Copies an unchanged asset folder from an older installed version instead of downloading it.
bool reuse_package(const Installation& installation, const ManifestEntry& entry, const fs::path& destination) {
  for (const fs::path& candidate : reuse_candidates(installation, entry)) {
    // A copy that fails part-way leaves what it copied; the next candidate or the download writes over it.
    if (copy_tree(candidate / entry.folder, destination)) return true;
  }
  return false;
}

// A package downloaded and checked against its hash, or why it could not be.
std::expected<Bytes, UpdateError> download_package(const Installation& installation, const ManifestEntry& entry,
                                                   std::stop_token stop) {
  auto archive = installation.fetch_package(installation.base_url, installation.release.manifest.version, entry.name,
                                            entry.size, stop);
  if (!archive) return archive;
  if (auto verified = verify_package(entry, *archive); !verified) return std::unexpected(verified.error());
  return archive;
}

// Sizes come from the server; a sum that wrapped around would show nonsense progress.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a package's download can hold at most: the size its manifest states, which the download enforces,
// and never more than any download may hold. A manifest stating huge sizes cannot widen the budget below.
std::uint64_t held_at_most(const ManifestEntry& entry) { return std::min(entry.size, fetch_size_bound); }

// Downloads and verifies the packages to download on threads of their own, started in manifest order,
// while the installer unpacks: the link works while the processor does. The downloads share the
// package connections earliest first, so the package needed next arrives first and the next ones fill
// the connections that its last ranges leave free. What they hold is bounded by the manifest's sizes: the
// archives downloading, waiting and being unpacked never add up to more than the two largest packages
// (a package larger than that alone still goes, by itself). A download that fails ends the downloads; its
// error waits for the installer to reach that package, so failures show in the same order and with the
// same text as one package after the other.
class PackageDownloads {
 public:
  PackageDownloads(const Installation& installation, std::vector<const ManifestEntry*> order)
      : installation_(installation), order_(std::move(order)), results_(order_.size()) {
    std::vector<std::uint64_t> sizes;
    for (const ManifestEntry* entry : order_) sizes.push_back(held_at_most(*entry));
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

  bool includes(const ManifestEntry& entry) const { return std::ranges::find(order_, &entry) != order_.end(); }

  // The archive of `entry`, once it has arrived. Nothing when `entry` is not among the downloads.
  std::optional<std::expected<Bytes, UpdateError>> take(const ManifestEntry& entry) {
    const auto index = index_of(entry);
    if (!index) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[*index].has_value(); });
    auto archive = std::move(*results_[*index]);
    results_[*index] = std::expected<Bytes, UpdateError>{};  // taken: what stays is empty
    return archive;
  }

  // The installer is done with the archive of `entry`: its bytes no longer count against the bound.
  void done(const ManifestEntry& entry) {
    if (!index_of(entry)) return;
    const std::lock_guard lock(mutex_);
    held_ -= std::min(held_, held_at_most(entry));
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t download_threads = 3;

  std::optional<std::size_t> index_of(const ManifestEntry& entry) const {
    const auto position = std::ranges::find(order_, &entry);
    if (position == order_.end()) return std::nullopt;
    return static_cast<std::size_t>(position - order_.begin());
  }

  void run(std::stop_token stop) {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        const auto may_start = [&] {
          return failed_ || next_ == order_.size() || held_ == 0 ||
                 saturating_add(held_, held_at_most(*order_[next_])) <= budget_;
        };
        if (!changed_.wait(lock, stop, may_start) || failed_ || next_ == order_.size()) return;
        index = next_++;
        held_ = saturating_add(held_, held_at_most(*order_[index]));
      }
      auto archive = download_package(installation_, *order_[index], stop);
      const std::lock_guard lock(mutex_);
      failed_ = failed_ || !archive.has_value();
      results_[index] = std::move(archive);
      changed_.notify_all();
    }
  }

  const Installation& installation_;
  const std::vector<const ManifestEntry*> order_;
  std::uint64_t budget_ = 0;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t next_ = 0;      // the next package to start
  std::uint64_t held_ = 0;    // manifest sizes of the packages started and not yet done with
  bool failed_ = false;
  std::vector<std::optional<std::expected<Bytes, UpdateError>>> results_;
  std::vector<std::jthread> threads_;  // last: they stop and are joined before the rest goes
};

std::expected<void, UpdateError> unpack_downloaded(std::expected<Bytes, UpdateError> archive,
                                                   const fs::path& destination) {
  if (!archive) return std::unexpected(archive.error());
  if (auto unpacked = unpack_package(*archive, destination); !unpacked) return std::unexpected(unpacked.error());
  return {};
}

std::expected<void, UpdateError> install_package(const Installation& installation, const ManifestEntry& entry,
                                                 PackageDownloads& downloads) {
  const fs::path& version_folder = installation.release.folder;
  const fs::path destination = entry.folder.empty() ? version_folder : version_folder / entry.folder;
  if (auto created = create_folders(destination); !created) return std::unexpected(UpdateError::io(created.error()));
  const bool reused = !downloads.includes(entry) && reuse_package(installation, entry, destination);
  if (!reused) {
    // Downloaded ahead, or (when a copy expected to work did not) now.
    auto archive = downloads.take(entry);
    if (!archive) archive = download_package(installation, entry, {});
    auto unpacked = unpack_downloaded(std::move(*archive), destination);
    downloads.done(entry);
    if (!unpacked) return unpacked;
  }
  // Only a help for later upgrades; an unwritable marker costs a download then, nothing now.
  if (has_hash(entry)) (void)write_file(package_marker_path(version_folder, entry.name), entry.hash);
  return {};
}

std::expected<void, UpdateError> install_packages(const Installation& installation,
                                                  const std::vector<ManifestEntry>& packages, Reporter& reporter) {
  std::uint64_t total = 0;
  for (const auto& entry : packages) total = saturating_add(total, entry.size);
  std::uint64_t done = 0;
  std::vector<const ManifestEntry*> to_download;
  for (const auto& entry : packages) {
    if (reuse_candidates(installation, entry).empty()) to_download.push_back(&entry);
  }
  PackageDownloads downloads(installation, std::move(to_download));
  for (const auto& entry : packages) {
    if (auto installed = install_package(installation, entry, downloads); !installed) return installed;
    done = saturating_add(done, entry.size);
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
  if (auto installed = install_packages(installation, packages, reporter); !installed) return installed;
  reporter.stage(fmt::format("Configuring {}...", product_name));
  if (auto checked = check_installation(installation.release.folder, target); !checked) return checked;
  return write_completion_files(installation.release, installation.base_url);
}

void finish(const fs::path& root, const Release& release, Reporter& reporter, const BootstrapperReplacer& replace) {
  prune_versions(root, release.manifest.version);
  replace(release.folder);
  reporter.installed(release.manifest.version, release.folder);
}

}  // namespace

std::expected<fs::path, UpdateError> install(const fs::path& root, Target target, std::string_view base_url,
                                             const ManifestFetcher& fetch_manifest, const PackageFetcher& fetch_package,
                                             Reporter& reporter, const BootstrapperReplacer& replace_bootstrapper,
                                             const ReleaseTrust& trust) {
  reporter.stage(fmt::format("Connecting to {}...", product_name));
  // Two launches at the same moment would otherwise unpack over each other and delete each other's
  // folders; the second one waits and then normally finds the channel current. It says so, so that the
  // player does not watch "Connecting" for the whole of another launch's install.
  const InstallLock lock = InstallLock::wait(root, [&reporter] { reporter.stage(waiting_for_another_launch); });
  auto release = fetch_release(root, target, base_url, fetch_manifest, trust);
  if (!release) return std::unexpected(release.error());
  if (!is_current(*release, target)) {
    const Installation installation{root, base_url, *release, fetch_package};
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
