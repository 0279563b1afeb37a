#pragma once
// The one folder per user below which every installed version lives.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkin {

// Looks up an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// Creates a folder and its parents; true on success.
using FolderCreator = std::function<bool(const std::filesystem::path&)>;

EnvironmentLookup process_environment();

// The candidates in order of preference: LOCALAPPDATA, APPDATA, SystemDrive, HOME, then "Velkin".
std::vector<std::filesystem::path> install_root_candidates(const EnvironmentLookup& environment);

// 1 to 150 bytes, every character from 32 to 127 and none of * < > ? |.
bool is_usable_install_root(const std::filesystem::path& candidate);

// The first usable candidate that can be created, or the first candidate when none can.
std::filesystem::path install_root(const EnvironmentLookup& environment, const FolderCreator& create);
// The same from the process environment, where a candidate for which unsafe_install_root has a reason
// counts as one that cannot be created.
std::filesystem::path install_root();

// Why an install root that is there may not be used: another user controls it (unsafe_to_run_from of
// base/run_safety). Nothing for one that is not there. install_root() passes over such candidates, but
// names the first one all the same when none could be made, so its callers ask again.
std::optional<std::string> unsafe_install_root(const std::filesystem::path& root);

// Whether creating the folder would succeed, found out without making anything: it is a folder already
// (links followed), or the nearest part of its path that exists is a folder we may add to.
bool could_create_folder(const std::filesystem::path& folder);

// The root that install_root() would return, found without creating anything, so that it may not exist;
// candidates that unsafe_install_root refuses are passed over here too.
// A candidate that could be created stands first even while it does not exist: a later one that happens
// to exist (the relative "Velkin" in the working folder, say) is not the launches' root.
std::filesystem::path install_root_without_creating();

}  // namespace velkin
