#pragma once
// How installed versions lie below the install root, and the one rule for when a version is complete.
// Nothing else spells these names.
//
//   ROOT/install.lock                 taken by the launch that installs, so two launches take turns
//   ROOT/VelkinBootstrapper           the URI handlers' program when the one started lives below Versions,
//                                     or where another user could replace it
//   ROOT/Versions/                    one folder per installed version, nothing else is made here
//   ROOT/Versions/<version>/          named by the manifest's version, which begins with "version-"
//     .<package>.unpacked             the manifest hash of the package unpacked under that name
//     .<package>.directory            that package's archive directory (its last bytes), for the next upgrade
//                                     and for a repair to check the files against
//     AppSettings.xml                 the client's settings file
//     manifest.txt                    the channel's manifest
//     <channel>.signed                the signing time of the channel's signed manifest (programs with
//                                     release keys): no later install may use one signed before it
//     <channel>.manifest              the same text, written last: the mark that the channel is complete
//   ROOT/logs/launch-<time>-<pid>.log one log per launch, the newest few kept (launch/launch_log)
//   ROOT/Downloads/<digest>.part      a package archive being fetched, its bytes at their offsets
//   ROOT/Downloads/<digest>.have      the ranges of it that are complete (update/partial_download)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "release/channels.hpp"
#include "release/manifest.hpp"

namespace velkin {

// Every manifest version, and so every installed version folder made by us, begins with this.
inline constexpr std::string_view version_prefix = "version-";

std::filesystem::path install_lock_path(const std::filesystem::path& root);
std::filesystem::path versions_folder(const std::filesystem::path& root);
std::filesystem::path version_folder(const std::filesystem::path& root, std::string_view version);
std::filesystem::path logs_folder(const std::filesystem::path& root);
// The copy of the program that the desktop entries name while the program that registered them lives
// below Versions, which an upgrade deletes, or where another user could replace it.
std::filesystem::path handler_copy_path(const std::filesystem::path& root);
std::filesystem::path partial_downloads_folder(const std::filesystem::path& root);
// File names inside the partial downloads folder, for the archive with this digest.
std::string partial_data_name(std::string_view digest);
std::string partial_record_name(std::string_view digest);
// The install root that holds `folder` as one of its version folders (ROOT/Versions/<name>), judged by
// the path's spelling alone; nullopt for any other folder.
std::optional<std::filesystem::path> install_root_of_version_folder(const std::filesystem::path& folder);

std::filesystem::path package_marker_path(const std::filesystem::path& version_folder, std::string_view package);
std::filesystem::path package_directory_path(const std::filesystem::path& version_folder, std::string_view package);
std::filesystem::path app_settings_path(const std::filesystem::path& version_folder);
std::filesystem::path version_manifest_path(const std::filesystem::path& version_folder);
// "<channel>.manifest" of the target's Linux channel.
std::filesystem::path channel_copy_path(const std::filesystem::path& version_folder, Target target);
// "<channel>.signed" of the target's Linux channel.
std::filesystem::path signing_time_path(const std::filesystem::path& version_folder, Target target);

// Makes ROOT/Versions/<version> for an install to fill. Versions and the version folder are real folders
// afterwards: a symbolic link in place of either (which would lead the install's files elsewhere) is
// removed and the folder made afresh, never followed. The root itself may be a link.
std::expected<void, std::error_code> make_version_folder(const std::filesystem::path& root, std::string_view version);

// A name that may stand for an installed version: 1 to 64 bytes of ASCII letters, digits, "-", "." and "_",
// not beginning with ".". Older versions under such names are looked at for packages to reuse.
bool is_version_folder_name(std::string_view name) noexcept;

// A folder that our own installs made: valid UTF-8 beginning with "version-". Only these are ever deleted.
bool is_installed_version_name(std::string_view name) noexcept;

// The entries of ROOT/Versions in listing order; none when it cannot be listed.
std::vector<std::filesystem::path> version_folder_entries(const std::filesystem::path& root);

// Whether ROOT/Versions holds any installed version folder (a folder, links followed), complete or not.
bool has_installed_versions(const std::filesystem::path& root);

// The completion rule: a version folder is complete for a channel once its channel copy, which an install
// writes last, can be read. Returns that copy's text, or nothing while the channel is incomplete. A version
// folder that is a symbolic link, or lies in a Versions folder that is one, is never complete: an install
// makes neither, and what such a link leads to is not ours to start.
std::optional<std::string> completed_channel_copy(const std::filesystem::path& version_folder, Target target);

// The manifests of every channel completed in a version folder (their copies that read and parse); none
// for a version folder that is a link or lies in a Versions folder that is one, as above.
std::vector<Manifest> completed_channel_manifests(const std::filesystem::path& version_folder);

// Deletes every installed version folder except `current_version`; failures are ignored. Each folder loses
// its completion marks first, so one whose removal stops half-way never counts as complete.
void prune_versions(const std::filesystem::path& root, std::string_view current_version);

}  // namespace velkin
