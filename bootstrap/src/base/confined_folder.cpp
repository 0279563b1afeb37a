/*
 * Creates, replaces, links and removes files below one folder that is held open, so that no link
 * beneath it can lead the work elsewhere. Paths come as lists of names; each is checked, then the
 * folders are entered one at a time relative to the descriptor of the one before. The methods that
 * write share this walk through `parent_of`, which remembers the last parent it reached, and then
 * act on the final name in that parent. The two free functions at the end work from a path
 * instead: one opens an existing file for reading and changes nothing, the other opens or makes a
 * folder.
 */
#include "base/confined_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"

namespace velkin {
namespace {

// Accepts a name that stands for exactly one entry of a folder. A NUL is refused because the
// system calls take C strings: "a", NUL, "b" would be checked as three characters but opened as
// "a".
bool is_plain_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the sub-folder `name` of `parent` without following a link, making it when it is missing.
// A link in its place is replaced by a real folder; a file in its place fails with ENOTDIR.
std::expected<UniqueFd, std::error_code> enter_folder(int parent, const std::string& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Three attempts are just enough for a link in the way: the first open fails and the link is
  // unlinked, the second finds nothing and makes the folder, the third opens it. A missing folder
  // needs two.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (fd) return fd;
    if (errno == ENOENT) {
      // EEXIST means someone else made an entry since the open; the next attempt opens it under
      // the same flags, so a link is still not followed.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
      continue;
    }
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_os_error());
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
    // The open's error alone does not tell a link from a file, as Linux may report ENOTDIR for
    // both with these flags. Only a link is removed; a file stays.
    if (!S_ISLNK(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  }
  // Someone keeps putting things in the way; give up rather than loop.
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace

// Links in the path to `folder` itself are followed; the confinement starts below it.
std::expected<ConfinedFolder, std::error_code> ConfinedFolder::open(const std::filesystem::path& folder) {
  if (auto created = create_folders(folder); !created) return std::unexpected(created.error());
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  return ConfinedFolder(std::move(fd));
}

// Duplicates the descriptor for the same folder. The remembered parent is not handed over, so
// walks in one object do not disturb the other's.
std::expected<ConfinedFolder, std::error_code> ConfinedFolder::another() const {
  UniqueFd folder(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) return std::unexpected(last_os_error());
  return ConfinedFolder(std::move(folder));
}

// Returns the descriptor of the folder that holds the last name, making missing folders on the
// way. It is borrowed: callers must not close it, and a later call with other folders closes it.
// For {"a", "b", "c.txt"} it enters a, then b, and returns b; for {"c.txt"} it returns the
// confined folder itself.
std::expected<int, std::error_code> ConfinedFolder::parent_of(std::span<const std::string_view> relative) {
  for (const auto name : relative) {
    if (!is_plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto folders = relative.first(relative.empty() ? 0 : relative.size() - 1);
  if (folders.empty()) return folder_.get();
  // A run of files in one folder walks there once: after a/b/c.txt, a/b/d.txt gets the open b back
  // without a system call.
  if (last_parent_ && std::ranges::equal(folders, last_parent_names_)) return last_parent_.get();
  // Forgotten before the walk and set again only after it succeeds, so a failure halfway leaves no
  // names paired with the wrong folder.
  last_parent_ = UniqueFd();
  last_parent_names_.clear();
  UniqueFd current;
  for (const auto name : folders) {
    auto next = enter_folder(current ? current.get() : folder_.get(), std::string(name));
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  last_parent_names_.assign(folders.begin(), folders.end());
  last_parent_ = std::move(current);
  return last_parent_.get();
}

std::expected<void, std::error_code> ConfinedFolder::make_folders(std::span<const std::string_view> relative) {
  if (relative.empty()) return {};
  auto folder = open_folder(relative);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

// The caller owns the result. For an empty path it is a duplicate, so closing it leaves `folder_`
// open.
std::expected<UniqueFd, std::error_code> ConfinedFolder::open_folder(std::span<const std::string_view> relative) {
  if (relative.empty()) {
    UniqueFd folder(::dup(folder_.get()));
    if (!folder) return std::unexpected(last_os_error());
    return folder;
  }
  const auto parent = parent_of(relative);
  if (!parent) return std::unexpected(parent.error());
  return enter_folder(*parent, std::string(relative.back()));
}

std::expected<UniqueFd, std::error_code> ConfinedFolder::create_file(std::span<const std::string_view> relative,
                                                                     mode_t mode) {
  if (relative.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto parent = parent_of(relative);
  if (!parent) return std::unexpected(parent.error());
  const std::string name(relative.back());
  // Most names are new: the file is made at once, and only what stands in the way is unlinked first.
  // unlink refuses a folder with EISDIR, which is the failure we want for a folder in the way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL makes sure the file is new. An old one is unlinked rather than truncated, because
    // `place_file` may have linked it to another name whose contents would change too.
    UniqueFd file(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return file;
    if (errno != EEXIST) return std::unexpected(last_os_error());
    if (::unlinkat(*parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  }
  // Someone keeps putting things in the way; give up rather than loop.
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// A file that is already gone counts as removed. The walk is the one used for creating, so missing
// folders on the way are made.
std::expected<void, std::error_code> ConfinedFolder::remove_file(std::span<const std::string_view> relative) {
  if (relative.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto parent = parent_of(relative);
  if (!parent) return std::unexpected(parent.error());
  const std::string name(relative.back());
  if (::unlinkat(*parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  return {};
}

// Gives the open file `source` a name here, by a hard link where possible and by a copy otherwise.
// A link shares contents and mode with the source. The caller keeps `source`.
std::expected<void, std::error_code> ConfinedFolder::place_file(std::span<const std::string_view> relative, int source) {
  if (relative.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto parent_fd = parent_of(relative);
  if (!parent_fd) return std::unexpected(parent_fd.error());
  const int parent = *parent_fd;
  const std::string name(relative.back());
  struct stat source_info {};
  if (::fstat(source, &source_info) != 0) return std::unexpected(last_os_error());
  // The file may already stand there under this very name (a package placed into the folder it was read
  // from): unlinking it first would delete the one name it has.
  struct stat present {};
  // Device and inode together identify a file, whatever its names.
  if (::fstatat(parent, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 && present.st_dev == source_info.st_dev &&
      present.st_ino == source_info.st_ino) {
    return {};
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  // Linking the open file itself, not a name that may have changed since it was opened and checked; a
  // process may link its own open files through /proc without any privilege.
  const std::string opened = fmt::format("/proc/self/fd/{}", source);
  // The /proc entry is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the open file. Any
  // failure, such as a source on another file system, falls through to the copy.
  if (::linkat(AT_FDCWD, opened.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  UniqueFd copy(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return std::unexpected(last_os_error());
  auto copied = copy_file_contents(source, copy.get());
  // The copy stays private at 0600 until it is complete. fchmod ignores the umask, and the mask
  // drops set-user-ID, set-group-ID and sticky bits.
  if (copied && ::fchmod(copy.get(), source_info.st_mode & 0777) != 0) copied = std::unexpected(last_os_error());
  // Closing can report a late write error, so its result counts as part of the copy.
  if (copied) copied = copy.close();
  if (!copied) (void)::unlinkat(parent, name.c_str(), 0);
  return copied;
}

// Opens an existing regular file for reading. Unlike the methods above it makes and replaces
// nothing: a missing folder or a link below `folder` is an error.
std::expected<UniqueFd, std::error_code> open_file_below(const std::filesystem::path& folder,
                                                         std::span<const std::string_view> relative) {
  if (relative.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto name : relative) {
    if (!is_plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  UniqueFd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(last_os_error());
  for (std::size_t i = 0; i + 1 < relative.size(); ++i) {
    UniqueFd next(::openat(current.get(), std::string(relative[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_os_error());
    current = std::move(next);
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The type is then
  // checked on the descriptor, so it concerns the very file that is returned.
  UniqueFd file(
      ::openat(current.get(), std::string(relative.back()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return file;
}

// Opens `folder`, making it if missing and replacing a link in its last place, while links in the
// parent path are followed. "data" is looked up in "."; "data/" is refused, since its last
// component is empty.
std::expected<UniqueFd, std::error_code> open_own_folder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.filename();
  if (!is_plain_name(name.native())) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
  if (auto created = create_folders(parent); !created) return std::unexpected(created.error());
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(last_os_error());
  return enter_folder(parent_fd.get(), name.native());
}

// Replaces what stood under the name with a new file, and reports an error from closing as well as
// from writing.
std::expected<void, std::error_code> ConfinedFolder::write_file(std::span<const std::string_view> relative,
                                                                ByteView bytes, mode_t mode) {
  auto file = create_file(relative, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->get(), bytes); !written) return written;
  return file->close();
}

}  // namespace velkin
