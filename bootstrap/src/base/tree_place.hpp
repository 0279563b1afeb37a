#pragma once
// Placing the files of a folder tree below another folder without copying them, never writing through a
// link found in the destination.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velkin {

// Enters every regular file of the source tree at the same place below the destination (made when missing)
// as another name of the same file: nothing is copied, and both trees hold the same files from then on.
// Where the system refuses the link (another file system, or one without links), the file is copied with
// its permission bits. Anything in the source but folders and regular files (a link, a FIFO, a device)
// ends the placing with an error, as does the first failure.
std::expected<void, std::error_code> place_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace velkin
