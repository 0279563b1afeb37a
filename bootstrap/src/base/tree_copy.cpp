#include "base/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_folder.hpp"
#include "base/unique_fd.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::error_code> copy_contents(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(last_os_error());
    }
    break;  // the kernel cannot copy between these two; do it by hand from where it stopped
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (auto written = write_all(to, ByteView(buffer.data(), static_cast<std::size_t>(n))); !written) return written;
  }
}

// Only a regular file is copied. The source is an installed folder that the client runs in, so anything
// may have appeared there: opening a FIFO for reading would wait for a writer for ever, a device may act
// on being opened, and a link may lead anywhere. Nothing is opened through a link, nothing waits on the
// opening, and what the opened entry turns out to be decides before a byte is read.
std::expected<void, std::error_code> copy_one_file(const fs::path& source, ConfinedFolder& destination,
                                                   std::span<const std::string_view> relative) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  auto to = destination.create_file(relative);
  if (!to) return std::unexpected(to.error());
  if (auto copied = copy_contents(from.get(), to->get()); !copied) return copied;
  if (::fchmod(to->get(), info.st_mode & 0777) != 0) {
    return std::unexpected(last_os_error());
  }
  return to->close();
}

std::expected<void, std::error_code> copy_folder(const fs::path& source, ConfinedFolder& destination,
                                                 std::vector<std::string>& relative);

// Copies one listed entry to `relative` below the destination; folders (not links to them) recursively.
std::expected<void, std::error_code> copy_entry(const fs::directory_entry& entry, ConfinedFolder& destination,
                                                std::vector<std::string>& relative) {
  std::error_code error;
  const bool is_folder = entry.symlink_status(error).type() == fs::file_type::directory;
  if (error) return std::unexpected(error);
  const std::vector<std::string_view> names(relative.begin(), relative.end());
  if (!is_folder) return copy_one_file(entry.path(), destination, names);
  if (auto made = destination.make_folders(names); !made) return made;
  return copy_folder(entry.path(), destination, relative);
}

std::expected<void, std::error_code> copy_folder(const fs::path& source, ConfinedFolder& destination,
                                                 std::vector<std::string>& relative) {
  std::error_code error;
  for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    relative.push_back(it->path().filename().string());
    auto copied = copy_entry(*it, destination, relative);
    relative.pop_back();
    if (!copied) return copied;
  }
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& destination) {
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> relative;
  return copy_folder(source, *folder, relative);
}

}  // namespace velkin
