#include "update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "release/manifest.hpp"
#include "release/text.hpp"
#include "release/unpack.hpp"
#include "update/confined_folder.hpp"
#include "update/content_check.hpp"
#include "update/fetch.hpp"
#include "update/files.hpp"
#include "update/self_replace.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view versions_folder = "Versions";
constexpr std::string_view version_prefix = "version-";

// One release of one channel, and where it lives once installed.
struct Release {
  Manifest manifest;
  std::string rendered;   // the manifest's canonical text, what the channel copy must hold
  fs::path folder;        // root/Versions/<version>
  fs::path channel_copy;  // <folder>/<channel>.manifest, written last: its presence marks the channel done
};

// What the package steps share.
struct Installation {
  const fs::path& root;
  std::string_view base_url;
  const Release& release;
  const PackageFetcher& fetch_package;
};

// An exclusive flock on root/install.lock for as long as it lives. Two launches at the same moment would
// otherwise unpack over each other and delete each other's folders; the second one waits and then
// normally finds the channel current. Without a lock file (a read-only root, a file system without
// locks) installing goes on unguarded, as it always could.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& root) {
    (void)create_folders(root);
    const fs::path path = root / "install.lock";
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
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

fs::path marker_path(const fs::path& version_folder, std::string_view package) {
  return version_folder / fmt::format(".{}.unpacked", package);
}

UpdateError io_error(const std::error_code& error) { return UpdateError::io(os_error_text(error)); }

std::expected<Release, UpdateError> fetch_release(const fs::path& root, Target target, std::string_view base_url,
                                                  const ManifestFetcher& fetch_manifest) {
  auto text = fetch_manifest(base_url, target);
  if (!text) return std::unexpected(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(UpdateError::fetch(manifest.error().message()));
  Release release;
  release.rendered = render_manifest(*manifest);
  release.folder = root / versions_folder / manifest->version;
  release.channel_copy = release.folder / fmt::format("{}.manifest", channel_name(ReleaseOs::Linux, target));
  release.manifest = std::move(*manifest);
  return release;
}

bool is_current(const Release& release, Target target) {
  const auto stored = read_text_file(release.channel_copy);
  return stored && is_valid_utf8(*stored) && *stored == release.rendered &&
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

// Any installed version, this release's own half-installed folder included, makes this an upgrade.
bool has_installed_versions(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator it(root / versions_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.starts_with(version_prefix) && is_directory_following(it->path())) return true;
  }
  return false;
}

bool is_reuse_candidate(std::string_view name, std::string_view version) {
  if (name.empty() || name.size() > 64 || name == version || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool marker_matches(const fs::path& candidate, const ManifestEntry& entry) {
  const auto marker = read_text_file(marker_path(candidate, entry.name));
  return marker && trim_white_space(*marker) == entry.hash;
}

// The candidate's own channel copies must list the package unchanged: the marker alone only says what
// was unpacked there, not that the folder still belongs to a complete install.
bool channel_copy_lists(const fs::path& candidate, const ManifestEntry& entry) {
  std::error_code error;
  for (fs::directory_iterator it(candidate, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".manifest") continue;
    const auto text = read_text_file(it->path());
    if (!text || !is_valid_utf8(*text)) continue;
    const auto manifest = parse_manifest(*text);
    if (!manifest) continue;
    for (const auto& listed : manifest->entries) {
      if (listed.name == entry.name && listed.folder == entry.folder && listed.hash == entry.hash) return true;
    }
  }
  return false;
}

// Copies an unchanged asset folder from an older installed version instead of downloading it.
bool reuse_package(const Installation& installation, const ManifestEntry& entry, const fs::path& destination) {
  std::error_code error;
  for (fs::directory_iterator it(installation.root / versions_folder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& candidate = it->path();
    if (!is_reuse_candidate(candidate.filename().string(), installation.release.manifest.version)) continue;
    if (!marker_matches(candidate, entry) || !channel_copy_lists(candidate, entry)) continue;
    if (!is_directory_following(candidate / entry.folder)) continue;
    // A copy that fails part-way leaves what it copied; the next candidate or the download writes over it.
    if (copy_tree(candidate / entry.folder, destination)) return true;
  }
  return false;
}

std::expected<void, UpdateError> download_package(const Installation& installation, const ManifestEntry& entry,
                                                  const fs::path& destination) {
  // The only archive in memory; it goes when this step ends.
  const auto archive =
      installation.fetch_package(installation.base_url, installation.release.manifest.version, entry.name);
  if (!archive) return std::unexpected(archive.error());
  if (auto verified = verify_package(entry, *archive); !verified) return verified;
  if (auto unpacked = unpack_package(*archive, destination); !unpacked) return std::unexpected(unpacked.error());
  return {};
}

std::expected<void, UpdateError> install_package(const Installation& installation, const ManifestEntry& entry) {
  const fs::path& version_folder = installation.release.folder;
  const fs::path destination = entry.folder.empty() ? version_folder : version_folder / entry.folder;
  if (auto created = create_folders(destination); !created) return std::unexpected(io_error(created.error()));
  const bool reused = !entry.folder.empty() && has_hash(entry) && reuse_package(installation, entry, destination);
  if (!reused) {
    if (auto downloaded = download_package(installation, entry, destination); !downloaded) return downloaded;
  }
  // Only a help for later upgrades; an unwritable marker costs a download then, nothing now.
  if (has_hash(entry)) (void)write_file(marker_path(version_folder, entry.name), entry.hash);
  return {};
}

// Sizes come from the server; a sum that wrapped around would show nonsense progress.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::expected<void, UpdateError> install_packages(const Installation& installation,
                                                  const std::vector<ManifestEntry>& packages, Reporter& reporter) {
  std::uint64_t total = 0;
  for (const auto& entry : packages) total = saturating_add(total, entry.size);
  std::uint64_t done = 0;
  for (const auto& entry : packages) {
    if (auto installed = install_package(installation, entry); !installed) return installed;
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
  for (const auto& [path, text] : {std::pair{release.folder / "AppSettings.xml", app_settings_text(base_url)},
                                   std::pair{release.folder / "manifest.txt", release.rendered},
                                   std::pair{release.channel_copy, release.rendered}}) {
    if (auto written = write_file(path, text); !written) return std::unexpected(io_error(written.error()));
  }
  return {};
}

std::expected<void, UpdateError> install_release(const Installation& installation, Target target, Reporter& reporter) {
  const auto packages = select_packages(installation.release.manifest, target);
  const std::string_view wording = has_installed_versions(installation.root) ? "Upgrading" : "Installing";
  if (auto created = create_folders(installation.release.folder); !created) {
    return std::unexpected(io_error(created.error()));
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
  reporter.installed(release.manifest.version);
}

std::expected<void, std::error_code> copy_contents(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    break;  // the kernel cannot copy between these two; do it by hand from where it stopped
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (auto written = write_all(to, ByteView(buffer.data(), static_cast<std::size_t>(n))); !written) return written;
  }
}

// A symbolic link in the source is copied as the file it names.
std::expected<void, std::error_code> copy_one_file(const fs::path& source, ConfinedFolder& destination,
                                                   std::span<const std::string_view> relative) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  auto to = destination.create_file(relative);
  if (!to) return std::unexpected(to.error());
  if (auto copied = copy_contents(from.get(), to->get()); !copied) return copied;
  if (::fchmod(to->get(), info.st_mode & 0777) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return to->close();
}

std::expected<void, std::error_code> copy_folder(const fs::path& source, ConfinedFolder& destination,
                                                 std::vector<std::string>& relative);

// Copies one listed entry to `relative` below the destination; folders (not links to them) recursively.
std::expected<void, std::error_code> copy_entry(const fs::directory_entry& entry, ConfinedFolder& destination,
                                                std::vector<std::string>& relative) {
  std::error_code error;
  const bool is_folder = entry.symlink_status(error).type() == fs::file_type::directory;
  if (error) return std::unexpected(error);
  const std::vector<std::string_view> names(relative.begin(), relative.end());
  if (!is_folder) return copy_one_file(entry.path(), destination, names);
  if (auto made = destination.make_folders(names); !made) return made;
  return copy_folder(entry.path(), destination, relative);
}

std::expected<void, std::error_code> copy_folder(const fs::path& source, ConfinedFolder& destination,
                                                 std::vector<std::string>& relative) {
  std::error_code error;
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    relative.push_back(it->path().filename().string());
    auto copied = copy_entry(*it, destination, relative);
    relative.pop_back();
    if (!copied) return copied;
  }
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<fs::path, UpdateError> install(const fs::path& root, Target target, std::string_view base_url,
                                             const ManifestFetcher& fetch_manifest, const PackageFetcher& fetch_package,
                                             Reporter& reporter, const BootstrapperReplacer& replace_bootstrapper) {
  reporter.stage(fmt::format("Connecting to {}...", product_name));
  const InstallLock lock(root);
  auto release = fetch_release(root, target, base_url, fetch_manifest);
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

void prune_versions(const fs::path& root, std::string_view current_version) {
  std::error_code error;
  std::vector<fs::path> old_versions;
  for (fs::directory_iterator it(root / versions_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.size() >= version_prefix.size() && name.starts_with(version_prefix) &&
        name != current_version && is_directory_following(it->path())) {
      old_versions.push_back(it->path());
    }
  }
  if (error) return;
  // The completion mark goes first: a folder whose removal stops half-way must not count as an installed
  // version (its emptied folder would even look the newest). remove_all removes a link to a folder as a
  // link, never what it points to.
  for (const auto& path : old_versions) {
    if (!fs::is_symlink(path, error)) fs::remove(path / "manifest.txt", error);
    fs::remove_all(path, error);
  }
}

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& destination) {
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> relative;
  return copy_folder(source, *folder, relative);
}

}  // namespace velkin
