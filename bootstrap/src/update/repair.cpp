#include "update/repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/confined_folder.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "release/entry_name.hpp"
#include "release/install_layout.hpp"
#include "release/manifest.hpp"
#include "update/content_check.hpp"
#include "update/differential_plan.hpp"
#include "update/install_lock.hpp"
#include "update/package_check.hpp"
#include "update/partial_download.hpp"
#include "update/unpack.hpp"

namespace velkin {
namespace {

// A first guess at the size of a directory that was not kept: a package of a few hundred files fits, a
// larger one takes a second request of the size its end record states.
constexpr std::uint64_t directory_guess = 64 * 1024;
constexpr std::size_t crc_piece = std::size_t{1} << 20;

// An entry name by its parts, as it lands on the disk; nothing for a name that is no path below a folder.
std::optional<std::string> normal_name(std::string_view name) {
  const auto components = entry_components(name);
  if (!components || components->empty()) return std::nullopt;
  std::string joined;
  for (const auto part : *components) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

std::string path_in_version(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

bool has_whole_digest(const ManifestEntry& entry) {
  return entry.hash.size() == 64 && std::ranges::all_of(entry.hash, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

FoundFile::Kind kind_of_failure(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return FoundFile::Kind::Missing;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted || error == std::errc::io_error) {
    return FoundFile::Kind::Unreadable;
  }
  // A link (ELOOP), something that is no regular file (EINVAL), a file where a folder belongs (ENOTDIR).
  return FoundFile::Kind::NotAFile;
}

FoundFile found_only(FoundFile::Kind kind) {
  FoundFile found;
  found.kind = kind;
  return found;
}

// What stands at `components` below the version folder, read without following a link anywhere below it.
FoundFile look_at(const std::filesystem::path& version_folder, std::span<const std::string_view> components,
                  const ZipEntryRecord& entry, Bytes& piece) {
  auto file = open_file_below(version_folder, components);
  if (!file) return found_only(kind_of_failure(file.error()));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return found_only(FoundFile::Kind::Unreadable);
  FoundFile found = found_only(FoundFile::Kind::File);
  found.size = static_cast<std::uint64_t>(info.st_size);
  found.executable = (info.st_mode & S_IXUSR) != 0;
  if (found.size != entry.size) return found;
  piece.resize(crc_piece);
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0;;) {
    const ssize_t n = ::pread(file->get(), piece.data(), piece.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return found_only(FoundFile::Kind::Unreadable);
    if (n == 0) break;
    crc = libdeflate_crc32(crc, piece.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  found.crc32 = crc;
  return found;
}

// Every name below `folder` that is not a folder (links included, never followed), relative to it.
std::vector<std::string> files_below(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory) continue;
    names.push_back(it->path().lexically_relative(folder).generic_string());
  }
  return names;
}

// One complete version of the channel below the root.
struct InstalledVersion {
  std::filesystem::path folder;
  Manifest manifest;
  std::filesystem::file_time_type completed;
};

std::vector<InstalledVersion> complete_versions(const std::filesystem::path& root, Target target) {
  std::vector<InstalledVersion> versions;
  for (const auto& folder : version_folder_entries(root)) {
    const std::string name = folder.filename().native();
    if (!is_installed_version_name(name)) continue;
    const auto copy = completed_channel_copy(folder, target);
    if (!copy) continue;
    auto manifest = parse_manifest(*copy);
    // The folder's name is what the server's archives of it are found by.
    if (!manifest || manifest->version != name) continue;
    std::error_code error;
    const auto completed = std::filesystem::last_write_time(channel_copy_path(folder, target), error);
    versions.push_back({folder, std::move(*manifest), error ? std::filesystem::file_time_type::min() : completed});
  }
  return versions;
}

// The version a launch would start when the server's is complete here; otherwise the one completed last.
const InstalledVersion& version_to_repair(const std::vector<InstalledVersion>& versions, std::string_view offered) {
  const auto current = std::ranges::find_if(versions, [&](const InstalledVersion& v) { return v.manifest.version == offered; });
  if (current != versions.end()) return *current;
  return *std::ranges::max_element(versions, {}, &InstalledVersion::completed);
}

// The server's manifest, used only for its version: as an install would use it, or not at all.
std::expected<std::string, UpdateError> offered_version(const std::filesystem::path& root, Target target,
                                                        std::string_view base_url, const RepairServices& services) {
  auto text = services.fetch_manifest(base_url, target);
  if (!text) return std::unexpected(text.error());
  if (auto beyond = manifest_beyond_limits(*text)) return std::unexpected(UpdateError::fetch(std::move(*beyond)));
  if (auto trusted = check_release_signature(services.trust, root, target, base_url, *text); !trusted) {
    return std::unexpected(trusted.error());
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(UpdateError::fetch(manifest.error().message()));
  return std::move(manifest->version);
}

// One package of the version, as checked.
struct PackageState {
  const ManifestEntry* entry = nullptr;
  std::optional<InstalledPackage> installed;  // with its directory, once it could be had
  std::optional<Bytes> kept_tail;             // the directory as kept beside the package; none when fetched
  std::unique_ptr<PartialDownload> partial;   // its archive as fetched so far
  std::uint64_t held_from = 0;                // the archive's tail from here on is at hand
  std::vector<bool> damaged;                  // per directory entry
  std::vector<Finding> findings;

  bool is_damaged() const { return std::ranges::find(damaged, true) != damaged.end(); }
};

class Repair {
 public:
  Repair(const std::filesystem::path& root, const InstalledVersion& version, Target target, std::string_view base_url,
         const RepairServices& services, RepairReporter& reporter)
      : root_(root), version_(version), target_(target), base_url_(base_url), services_(services), reporter_(reporter) {}

  RepairOutcome run() {
    outcome_.installed = true;
    outcome_.version = version_.manifest.version;
    bool checked = true;
    const auto selected = select_packages(version_.manifest, target_);
    std::vector<PackageState> packages;
    packages.reserve(selected.size());
    for (const ManifestEntry& entry : selected) {
      PackageState& state = packages.emplace_back();
      state.entry = &entry;
      if (!find_directory(state)) {
        checked = false;
        continue;
      }
      check(state);
      for (const Finding& finding : state.findings) reporter_.found(finding);
    }
    report_unexpected_files(packages);

    bool repaired = true;
    for (PackageState& state : packages) {
      if (state.is_damaged()) {
        if (repair_package(state)) {
          outcome_.repaired += state.findings.size();
        } else {
          repaired = false;
        }
      } else if (state.partial) {
        // Only the directory was fetched, and every file matched it: it is the directory they were
        // installed from.
        keep_fetched_directory(state);
        state.partial->discard();
      }
    }
    outcome_.whole = checked && repaired && client_in_place();
    return outcome_;
  }

 private:
  const std::filesystem::path& folder() const { return version_.folder; }
  std::string_view version() const { return version_.manifest.version; }

  // The package's directory: kept beside it, or else fetched by a range into its partial.
  bool find_directory(PackageState& state) {
    const ManifestEntry& entry = *state.entry;
    if (auto kept = read_kept_package_directory(folder(), entry.name, entry.size)) {
      state.held_from = kept->directory.directory_offset;
      state.kept_tail = std::move(kept->tail);
      state.installed = InstalledPackage{folder(), entry.folder, std::move(kept->directory)};
      return true;
    }
    if (!has_whole_digest(entry) || !services_.fetch_ranges) {
      reporter_.not_checked(entry.name, has_whole_digest(entry)
                                            ? "no directory of it was kept"
                                            : "no directory of it was kept, and the manifest gives no digest to prove one");
      return false;
    }
    if (!open_partial(state)) return false;
    const std::uint64_t held = state.partial->held_bytes();
    auto fetched = fetch_archive_directory(entry.size, directory_guess, *state.partial, ranges_of(entry, *state.partial));
    outcome_.fetched += state.partial->held_bytes() - held;
    if (!fetched) {
      reporter_.not_checked(entry.name, fetched.error());
      return false;
    }
    state.held_from = fetched->tail_from;
    state.installed = InstalledPackage{folder(), entry.folder, std::move(fetched->directory)};
    return true;
  }

  bool open_partial(PackageState& state) {
    if (state.partial) return true;
    auto partial = PartialDownload::open(partial_downloads_folder(root_), state.entry->hash, state.entry->size);
    if (!partial) {
      reporter_.not_checked(state.entry->name, os_error_text(partial.error()));
      return false;
    }
    state.partial = std::move(*partial);
    return true;
  }

  ArchiveRangeFetch ranges_of(const ManifestEntry& entry, PartialDownload& partial) {
    return [this, &entry, &partial](std::span<const ByteRange> ranges) {
      return services_.fetch_ranges(base_url_, version(), entry.name, entry.size, ranges, partial, {});
    };
  }

  void check(PackageState& state) {
    const ManifestEntry& entry = *state.entry;
    const PackedDirectory& directory = state.installed->directory;
    const auto package_folder = entry_components(entry.folder);
    state.damaged.assign(directory.entries.size(), false);
    Bytes piece;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      const ZipEntryRecord& record = directory.entries[i];
      const auto name = normal_name(record.name);
      auto components = entry_components(record.name);
      std::optional<Fault> fault = Fault::NotAFile;
      FoundFile found;
      if (package_folder && components) {
        components->insert(components->begin(), package_folder->begin(), package_folder->end());
        found = look_at(folder(), *components, record, piece);
        fault = judge_file(record, found);
      }
      if (!fault) continue;
      state.damaged[i] = true;
      ++outcome_.damaged;
      state.findings.push_back({path_in_version(entry.folder, name.value_or(record.name)), *fault, found.size, record.size});
    }
  }

  // The files in the packages' folders that no directory of that folder lists. The top of the version
  // folder is left out: it holds the version's own files and other channels' executables besides.
  void report_unexpected_files(const std::vector<PackageState>& packages) {
    std::map<std::string, std::vector<std::string>> listed;
    std::set<std::string> unknown;  // folders with a package whose directory could not be had
    for (const PackageState& state : packages) {
      if (state.entry->folder.empty()) continue;
      if (!state.installed) {
        unknown.insert(state.entry->folder);
        continue;
      }
      auto& names = listed[state.entry->folder];
      for (const auto& record : state.installed->directory.entries) names.push_back(record.name);
    }
    for (const auto& [package_folder, names] : listed) {
      if (unknown.contains(package_folder) || !normal_name(package_folder)) continue;
      // A link in the folder's place is no folder of ours to look into; the repair puts a folder there.
      const std::filesystem::path below = folder() / *normal_name(package_folder);
      std::error_code error;
      if (std::filesystem::symlink_status(below, error).type() != std::filesystem::file_type::directory) continue;
      const auto present = files_below(below);
      for (const std::string& name : unexpected_files(present, names)) {
        reporter_.found({path_in_version(package_folder, name), Fault::Unexpected});
      }
    }
  }

  // Brings the package's damaged files back; false, said why, when it could not.
  bool repair_package(PackageState& state) {
    const ManifestEntry& entry = *state.entry;
    const std::filesystem::path destination = entry.folder.empty() ? folder() : folder() / entry.folder;
    auto by_entries = repair_by_entries(state, destination);
    if (by_entries) {
      // The rebuild proved the directory with the rest of the archive.
      if (!state.kept_tail) keep_fetched_directory(state);
      state.partial->discard();
      return true;
    }
    reporter_.downloading_whole(entry.name, by_entries.error());
    auto archive = download_whole(state);
    if (!archive) {
      reporter_.not_repaired(entry.name, archive.error().display());
      return false;
    }
    if (auto unpacked = unpack_package(*archive, destination); !unpacked) {
      reporter_.not_repaired(entry.name, unpacked.error().display());
      return false;
    }
    // The archive proved its digest: its directory is the one to keep, whatever the check went by.
    const auto directory = read_packed_directory(*archive, archive->size());
    const bool packed = directory && std::holds_alternative<PackedDirectory>(*directory);
    const std::size_t tail_from = packed ? static_cast<std::size_t>(std::get<PackedDirectory>(*directory).directory_offset) : 0;
    keep_directory(entry.name, packed ? ByteView(*archive).subspan(tail_from) : ByteView());
    if (state.partial) state.partial->discard();
    return true;
  }

  // Fetches the damaged entries while the archive is rebuilt from them and the intact files; once it
  // proves the digest, the fetched entries are unpacked over the damaged files and the rest stays.
  std::expected<void, std::string> repair_by_entries(PackageState& state, const std::filesystem::path& destination) {
    const ManifestEntry& entry = *state.entry;
    if (!has_whole_digest(entry)) return std::unexpected(std::string("the manifest gives no whole digest to prove it by"));
    if (!services_.fetch_ranges) return std::unexpected(std::string("ranges are not fetched"));
    if (!state.partial) {
      auto partial = PartialDownload::open(partial_downloads_folder(root_), entry.hash, entry.size);
      if (!partial) return std::unexpected(os_error_text(partial.error()));
      state.partial = std::move(*partial);
    }
    PartialDownload& partial = *state.partial;
    const PackedDirectory& directory = state.installed->directory;
    if (state.kept_tail && !partial.holds({directory.directory_offset, directory.archive_size})) {
      if (auto kept = partial.keep(directory.directory_offset, *state.kept_tail); !kept) {
        return std::unexpected(os_error_text(kept.error()));
      }
    }
    const DifferentialPlan plan = plan_repair(directory, state.held_from, state.damaged);
    std::vector<ByteRange> missing;
    const auto held = partial.held();
    for (const ByteRange& range : plan.fetch) {
      for (const ByteRange& gap : missing_ranges(held, range)) missing.push_back(gap);
    }
    const std::uint64_t held_before = partial.held_bytes();
    std::atomic<bool> fetch_ended = false;
    std::string fetch_failure;
    std::expected<RebuiltPackage, std::string> rebuilt = std::unexpected(std::string());
    {
      std::jthread fetcher([&](std::stop_token stop) {
        if (!missing.empty()) {
          auto fetched = services_.fetch_ranges(base_url_, version(), entry.name, entry.size, missing, partial, stop);
          if (!fetched) fetch_failure = fetched.error();
        }
        fetch_ended = true;
      });
      rebuilt = rebuild_package(directory, plan, *state.installed, partial, entry.hash, services_.rebuild,
                                [&] { return fetch_ended && !fetch_failure.empty(); });
      if (!rebuilt) fetcher.request_stop();
    }
    outcome_.fetched += partial.held_bytes() - held_before;
    if (!rebuilt) return std::unexpected(fetch_failure.empty() ? rebuilt.error() : fetch_failure);
    return place_package(directory, plan, *rebuilt, *state.installed, partial, destination);
  }

  // The archive whole, checked against its hash (see download_checked), with the bytes it fetched counted.
  std::expected<Bytes, UpdateError> download_whole(PackageState& state) {
    const ManifestEntry& entry = *state.entry;
    const auto fetch = [&](PartialDownload* partial) {
      const std::uint64_t held = partial != nullptr ? partial->held_bytes() : 0;
      auto archive = services_.fetch_package(base_url_, version(), entry.name, entry.size, partial, {});
      // What the partial held was not fetched again; of a download that failed, what it kept came.
      if (archive) {
        outcome_.fetched += entry.size - std::min(entry.size, held);
      } else if (partial != nullptr) {
        outcome_.fetched += partial->held_bytes() - std::min(held, partial->held_bytes());
      }
      return archive;
    };
    return download_checked(entry, state.partial.get(), fetch);
  }

  // Keeps the directory beside the package as an install does (the archive's bytes from the directory on),
  // for the next upgrade or repair to start from; an archive not shaped as our packer writes them has none.
  void keep_directory(std::string_view package, ByteView tail) {
    const std::filesystem::path path = package_directory_path(folder(), package);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!tail.empty()) (void)write_file(path, tail);
  }

  void keep_fetched_directory(const PackageState& state) {
    const PackedDirectory& directory = state.installed->directory;
    Bytes tail(static_cast<std::size_t>(directory.tail_size()));
    if (state.partial->read(directory.directory_offset, tail)) keep_directory(state.entry->name, tail);
  }

  bool client_in_place() {
    const std::string_view executable = launch_executable(target_);
    if (!is_regular_file_following(folder() / executable)) {
      reporter_.not_whole(fmt::format("{} is missing", executable));
      return false;
    }
    if (auto content = check_content(folder()); !content) {
      reporter_.not_whole(fmt::format("{} is missing", content.error()));
      return false;
    }
    return true;
  }

  const std::filesystem::path& root_;
  const InstalledVersion& version_;
  Target target_;
  std::string_view base_url_;
  const RepairServices& services_;
  RepairReporter& reporter_;
  RepairOutcome outcome_;
};

}  // namespace

std::optional<Fault> judge_file(const ZipEntryRecord& entry, const FoundFile& found) noexcept {
  switch (found.kind) {
    case FoundFile::Kind::Missing: return Fault::Missing;
    case FoundFile::Kind::NotAFile: return Fault::NotAFile;
    case FoundFile::Kind::Unreadable: return Fault::Unreadable;
    case FoundFile::Kind::File: break;
  }
  if (found.size != entry.size) return Fault::Size;
  if (found.crc32 != entry.crc32) return Fault::Contents;
  if ((entry.mode & S_IXUSR) != 0 && !found.executable) return Fault::NotExecutable;
  return std::nullopt;
}

std::vector<std::string> unexpected_files(std::span<const std::string> present, std::span<const std::string> listed) {
  std::set<std::string> known;
  for (const std::string& name : listed) {
    if (auto normal = normal_name(name)) known.insert(std::move(*normal));
  }
  std::vector<std::string> unexpected;
  for (const std::string& name : present) {
    if (!known.contains(name)) unexpected.push_back(name);
  }
  std::ranges::sort(unexpected);
  return unexpected;
}

std::expected<RepairOutcome, UpdateError> repair(const std::filesystem::path& root, Target target,
                                                 std::string_view base_url, const RepairServices& services,
                                                 RepairReporter& reporter) {
  // An install under way would change the version folder under the check, or delete it.
  const InstallLock lock = InstallLock::wait(root, [&reporter] { reporter.waiting(); });
  const auto versions = complete_versions(root, target);
  if (versions.empty()) return RepairOutcome{};
  const auto offered = offered_version(root, target, base_url, services);
  if (!offered) return std::unexpected(offered.error());
  const InstalledVersion& version = version_to_repair(versions, *offered);
  if (*offered != version.manifest.version) reporter.release_moved_on(version.manifest.version, *offered);
  reporter.checking(version.manifest.version, root);
  return Repair(root, version, target, base_url, services, reporter).run();
}

}  // namespace velkin
