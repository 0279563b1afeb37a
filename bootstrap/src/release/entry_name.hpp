#pragma once
// The rules an entry name of a package archive must follow to be unpacked: the installer applies them to
// every entry, and the maintainer tools apply the same ones so that they never make or pass an archive
// that installs refuse.

#include <optional>
#include <string_view>
#include <vector>

namespace velkin {

// A name ending in "/" or "\" stands for a folder.
bool is_folder_entry(std::string_view name);

// The entry name as plain path components, or nothing when it would leave the destination: a leading
// "/" or "." component, or any "..". Later empty and "." components are dropped; "\" is no separator.
std::optional<std::vector<std::string_view>> entry_components(std::string_view name);

// The output path must begin with the destination, component by component: the name, with "." and ".."
// resolved, may not climb above it or start from the root.
bool stays_inside(std::string_view name);

// Whether the installer unpacks an entry of this name: its components keep it inside the destination,
// and a file entry names at least one component (none would be the destination folder itself).
bool installer_accepts_entry_name(std::string_view name);

}  // namespace velkin
