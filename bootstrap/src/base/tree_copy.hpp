#pragma once
// Copying a folder tree below another folder, never writing through a link found in the destination.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velkin {

// Copies a folder tree (contents and permission bits) over the destination, which is made when missing.
// Only folders and regular files are copied: a symbolic link in the source fails with ELOOP, and a FIFO,
// socket or device with ENOTSUP (ENXIO for a socket), without waiting on it. The first failure ends the copy.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace velkin
