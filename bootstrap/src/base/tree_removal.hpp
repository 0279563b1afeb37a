#pragma once
// Removing folders with everything in them without ever following a symbolic link below them: a link is
// removed as a link, and whatever it points to stays where it is.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velkin {

struct RemovalFailure {
  std::filesystem::path path;  // the entry that could not be removed or listed
  std::error_code error;

  friend bool operator==(const RemovalFailure&, const RemovalFailure&) = default;
};

// The names in an open folder in listing order, "." and ".." left out.
std::expected<std::vector<std::string>, std::error_code> folder_entry_names(int folder);

// Removes the entry `name` of the open folder `folder`, a folder with everything below it. `path` names
// the entry in a failure. Goes on past a failure, so that as much as possible goes, and returns the first
// one; nothing when the entry is gone (also when it was not there).
std::optional<RemovalFailure> remove_tree_at(int folder, const std::string& name, const std::filesystem::path& path);

}  // namespace velkin
