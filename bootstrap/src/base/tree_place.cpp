#include "base/tree_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_folder.hpp"
#include "base/unique_fd.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Only a regular file is placed. The source is an installed folder that the client runs in, so anything
// may have appeared there: opening a FIFO for reading would wait for a writer for ever, a device may act
// on being opened, and a link may lead anywhere. Nothing is opened through a link, nothing waits on the
// opening, and what the opened entry turns out to be decides before anything is placed.
std::expected<void, std::error_code> place_one_file(const fs::path& source, ConfinedFolder& destination,
                                                    std::span<const std::string_view> relative) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  return destination.place_file(relative, from.get());
}

std::expected<void, std::error_code> place_folder(const fs::path& source, ConfinedFolder& destination,
                                                  std::vector<std::string>& relative);

// Places one listed entry at `relative` below the destination; folders (not links to them) recursively.
std::expected<void, std::error_code> place_entry(const fs::directory_entry& entry, ConfinedFolder& destination,
                                                 std::vector<std::string>& relative) {
  std::error_code error;
  const bool is_folder = entry.symlink_status(error).type() == fs::file_type::directory;
  if (error) return std::unexpected(error);
  const std::vector<std::string_view> names(relative.begin(), relative.end());
  if (!is_folder) return place_one_file(entry.path(), destination, names);
  if (auto made = destination.make_folders(names); !made) return made;
  return place_folder(entry.path(), destination, relative);
}

std::expected<void, std::error_code> place_folder(const fs::path& source, ConfinedFolder& destination,
                                                  std::vector<std::string>& relative) {
  std::error_code error;
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    relative.push_back(it->path().filename().string());
    auto placed = place_entry(*it, destination, relative);
    relative.pop_back();
    if (!placed) return placed;
  }
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<void, std::error_code> place_tree(const fs::path& source, const fs::path& destination) {
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> relative;
  return place_folder(source, *folder, relative);
}

}  // namespace velkin
