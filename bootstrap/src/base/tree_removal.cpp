#include "base/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

std::optional<RemovalFailure> remove_contents(int folder, const fs::path& path) {
  const auto names = folder_entry_names(folder);
  if (!names) return RemovalFailure{path, names.error()};
  std::optional<RemovalFailure> first;
  for (const std::string& name : *names) {
    auto failure = remove_tree_at(folder, name, path / name);
    if (failure && !first) first = std::move(failure);
  }
  return first;
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> folder_entry_names(int folder) {
  // The listing gets a descriptor of its own, which closedir closes.
  const int listed = ::dup(folder);
  if (listed < 0) return std::unexpected(last_os_error());
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const std::error_code error = last_os_error();
    ::close(listed);
    return std::unexpected(error);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  std::error_code error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) error = last_os_error();
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (error) return std::unexpected(error);
  return names;
}

std::optional<RemovalFailure> remove_tree_at(int folder, const std::string& name, const fs::path& path) {
  // Whatever the entry turns into between the steps (a folder swapped for a link, say), each step acts on
  // the entry itself: unlink never follows a link, and a folder is opened only when it is not one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno != EISDIR) return RemovalFailure{path, last_os_error()};
    const UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      if (errno == ENOENT) return std::nullopt;
      if (errno == ELOOP || errno == ENOTDIR) continue;
      return RemovalFailure{path, last_os_error()};
    }
    std::optional<RemovalFailure> first = remove_contents(inner.get(), path);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return first;
    if (!first) first = RemovalFailure{path, last_os_error()};
    return first;
  }
  // Someone keeps putting things in the way; give up rather than loop.
  return RemovalFailure{path, std::make_error_code(std::errc::too_many_symbolic_link_levels)};
}

}  // namespace velkin
