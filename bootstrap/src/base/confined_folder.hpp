#pragma once
// Writing below one folder without ever following a symbolic link beneath it: what an archive or an
// older installation puts there can only land inside.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/unique_fd.hpp"

namespace velkin {

// A folder to write into by relative paths of plain names. The folder itself and the path leading to
// it may be symbolic links (an install root on another disk is normal); below it nothing is followed:
// a link found where a folder or a file is to be made is removed and replaced, never written through.
// One thread at a time: the folder last written into stays open for the next file in it.
class ConfinedFolder {
 public:
  // Creates the folder with its missing parents (0777 before the umask) and opens it.
  static std::expected<ConfinedFolder, std::error_code> open(const std::filesystem::path& folder);

  // Another handle on the same folder, for another thread.
  std::expected<ConfinedFolder, std::error_code> another() const;

  // Creates the folder at `relative` and every missing folder above it.
  std::expected<void, std::error_code> make_folders(std::span<const std::string_view> relative);

  // make_folders, then opens the folder (O_DIRECTORY, never through a link) for work relative to it.
  std::expected<UniqueFd, std::error_code> open_folder(std::span<const std::string_view> relative);

  // Creates a new regular file at `relative` with `mode` reduced by the umask, and returns it open for
  // writing. Missing folders above it are made. A file or link already there is unlinked first, so the
  // new contents never reach another name of the old file, a running program keeps the file it has
  // open, and an existing folder there fails with EISDIR.
  std::expected<UniqueFd, std::error_code> create_file(std::span<const std::string_view> relative, mode_t mode = 0666);

  // Removes the file at `relative` (a link there, not what it points to); a missing file is no failure.
  std::expected<void, std::error_code> remove_file(std::span<const std::string_view> relative);

  // Enters the open regular file `source` at `relative` as another name of the same file (a hard link),
  // so that nothing is copied; where the system refuses the link (another file system, or one without
  // links), as a copy of its contents and permission bits. A file or link already there is unlinked first,
  // unless it is `source` itself, which then stays as it is.
  std::expected<void, std::error_code> place_file(std::span<const std::string_view> relative, int source);

  // create_file, then writes all bytes.
  std::expected<void, std::error_code> write_file(std::span<const std::string_view> relative, ByteView bytes,
                                                  mode_t mode = 0666);

 private:
  explicit ConfinedFolder(UniqueFd folder) : folder_(std::move(folder)) {}
  // The folder that holds the last component, made on the way where missing; valid until the next call.
  std::expected<int, std::error_code> parent_of(std::span<const std::string_view> relative);

  UniqueFd folder_;
  // The folder that parent_of found last, and its components: an archive's files come folder by folder,
  // and walking down to each one's folder again cost two system calls per level and file.
  std::vector<std::string> last_parent_names_;
  UniqueFd last_parent_;
};

// Opens the regular file at `relative` below `folder` for reading without following a link below `folder`
// and without waiting on a FIFO; anything but a regular file fails (EINVAL, or ELOOP for a link).
std::expected<UniqueFd, std::error_code> open_file_below(const std::filesystem::path& folder,
                                                         std::span<const std::string_view> relative);

// Opens the folder `folder` itself without following a link in its last component, making it (and its
// missing parents) when it is missing. A link in its place is removed and a real folder made; the path up
// to it may hold links, as an install root on another disk does.
std::expected<UniqueFd, std::error_code> open_own_folder(const std::filesystem::path& folder);

}  // namespace velkin
