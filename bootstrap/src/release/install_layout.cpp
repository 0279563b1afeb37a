/*
 * Builds the paths below an install root, and lists, reads and prunes the version folders there.
 * The path functions join names without touching the disk. An install begins with
 * make_version_folder and ends by writing the file at channel_copy_path, which the
 * completed_channel functions look for. prune_versions goes the other way and takes those files
 * away before the rest of a folder.
 */
#include "release/install_layout.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/confined_folder.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace velkin {
namespace {

constexpr std::string_view channel_copy_extension = ".manifest";
constexpr std::string_view versions_folder_name = "Versions";

// Compares the part from the last dot on, so "LinuxStudio64.manifest" matches while "manifest.txt"
// and "<channel>.signed" do not.
bool is_channel_copy(const fs::path& file) { return file.extension() == channel_copy_extension; }

// A version folder that is a link, or lies in a Versions folder that is one: installs make neither, and
// what such a link leads to is not ours.
bool is_link_or_below_one(const fs::path& version_folder) {
  std::error_code error;
  return fs::is_symlink(version_folder, error) || fs::is_symlink(version_folder.parent_path(), error);
}

}  // namespace

fs::path install_lock_path(const fs::path& root) { return root / "install.lock"; }

fs::path versions_folder(const fs::path& root) { return root / versions_folder_name; }

fs::path version_folder(const fs::path& root, std::string_view version) { return versions_folder(root) / version; }

fs::path logs_folder(const fs::path& root) { return root / "logs"; }

fs::path handler_copy_path(const fs::path& root) { return root / "VelkinBootstrapper"; }


fs::path partial_downloads_folder(const fs::path& root) { return root / "Downloads"; }

std::string partial_data_name(std::string_view digest) { return fmt::format("{}.part", digest); }

std::string partial_record_name(std::string_view digest) { return fmt::format("{}.have", digest); }
std::optional<fs::path> install_root_of_version_folder(const fs::path& folder) {
  // A path written with a trailing slash has an empty filename; its parent_path is the same folder
  // without the slash.
  const fs::path plain = folder.has_filename() ? folder : folder.parent_path();
  if (!plain.has_filename() || plain.parent_path().filename() != versions_folder_name) return std::nullopt;
  fs::path root = plain.parent_path().parent_path();
  // The relative path "Versions/version-1" leaves nothing in front of Versions, which means the
  // current folder.
  return root.empty() ? fs::path(".") : root;
}

fs::path package_marker_path(const fs::path& version_folder, std::string_view package) {
  return version_folder / fmt::format(".{}.unpacked", package);
}

fs::path package_directory_path(const fs::path& version_folder, std::string_view package) {
  return version_folder / fmt::format(".{}.directory", package);
}

fs::path app_settings_path(const fs::path& version_folder) { return version_folder / "AppSettings.xml"; }

fs::path version_manifest_path(const fs::path& version_folder) { return version_folder / "manifest.txt"; }

fs::path channel_copy_path(const fs::path& version_folder, Target target) {
  return version_folder / fmt::format("{}{}", channel_name(ReleaseOs::Linux, target), channel_copy_extension);
}

fs::path signing_time_path(const fs::path& version_folder, Target target) {
  return version_folder / fmt::format("{}.signed", channel_name(ReleaseOs::Linux, target));
}

bool is_version_folder_name(std::string_view name) noexcept {
  // Refusing a leading dot also rules out "." and "..", which the character test below would let
  // through.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  // Bytes outside ASCII (also those of names that are not UTF-8) fail here like any other character.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_installed_version_name(std::string_view name) noexcept {
  // Looser than is_version_folder_name: there is no length limit, and spaces or a bare "version-"
  // pass.
  return is_valid_utf8(name) && name.starts_with(version_prefix);
}

std::vector<fs::path> version_folder_entries(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code error;
  // A failed open or step sets error and ends the loop without throwing; entries read before a
  // failed step are still returned.
  for (fs::directory_iterator it(versions_folder(root), error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

bool has_installed_versions(const fs::path& root) {
  return std::ranges::any_of(version_folder_entries(root), [](const fs::path& entry) {
    return is_installed_version_name(entry.filename().native()) && is_directory_following(entry);
  });
}

std::expected<void, std::error_code> make_version_folder(const fs::path& root, std::string_view version) {
  auto folder = ConfinedFolder::open(root);
  if (!folder) return std::unexpected(folder.error());
  const std::string_view names[] = {versions_folder_name, version};
  return folder->make_folders(names);
}

std::optional<std::string> completed_channel_copy(const fs::path& version_folder, Target target) {
  // Tested before the read, because opening the copy would follow such a link.
  if (is_link_or_below_one(version_folder)) return std::nullopt;
  auto text = read_text_file(channel_copy_path(version_folder, target));
  // The text is not parsed here, so a copy that is valid UTF-8 but no manifest still counts as
  // complete.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::vector<Manifest> completed_channel_manifests(const fs::path& version_folder) {
  std::vector<Manifest> manifests;
  std::error_code error;
  if (is_link_or_below_one(version_folder)) return manifests;
  for (fs::directory_iterator it(version_folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_channel_copy(it->path())) continue;
    const auto text = read_text_file(it->path());
    if (!text || !is_valid_utf8(*text)) continue;
    // A copy that does not parse is skipped, and the other channels of the folder are still
    // reported.
    if (auto manifest = parse_manifest(*text)) manifests.push_back(std::move(*manifest));
  }
  return manifests;
}

void prune_versions(const fs::path& root, std::string_view current_version) {
  std::error_code error;
  std::vector<fs::path> old_versions;
  // The folders are collected first and deleted afterwards, since whether a running
  // directory_iterator notices removals is unspecified.
  for (fs::directory_iterator it(versions_folder(root), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (is_installed_version_name(name) && name != current_version && is_directory_following(it->path())) {
      old_versions.push_back(it->path());
    }
  }
  // A listing that broke off deletes nothing, not even the folders already found.
  if (error) return;
  // remove_all removes a link to a folder as a link, never what it points to; nor are marks removed
  // through such a link.
  for (const auto& path : old_versions) {
    if (!fs::is_symlink(path, error)) {
      std::vector<fs::path> marks;
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (is_channel_copy(it->path())) marks.push_back(it->path());
      }
      // The manifest.txt goes last among the marks, after the channel copies found above; remove
      // reports no error if it does not exist.
      marks.push_back(version_manifest_path(path));
      for (const auto& mark : marks) fs::remove(mark, error);
    }
    fs::remove_all(path, error);
  }
}

}  // namespace velkin
