#pragma once
// Copying a folder tree below another folder, never writing through a link found in the destination.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velkin {

// Copies a folder tree (contents and permission bits) over the destination, which is made when missing.
// A symbolic link in the source is copied as the file it names; the first failure ends the copy.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace velkin
