/*
 * Moves whole files between memory and disk through raw descriptors, turning errno into error
 * codes. Both readers share one template, which sizes its buffer from fstat and reads until the
 * end. The writers that take a path finish with an explicit close, so that an error reported only
 * then still reaches the caller. Copying works on two descriptors that stay open for the caller.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace velkin {
namespace {

// Grows the buffer as needed and trims it at the end. A file of 100 bytes gets a buffer of 101:
// the first read returns 100, the second has one byte of room, returns 0 and ends the loop.
template <typename Buffer>
std::expected<Buffer, std::error_code> read_whole(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());
  // Opening a folder for reading succeeds, so it is turned down here with a clear error.
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  Buffer data;
  // Pipes state no useful size and files under /proc state 0; both start with 64 KiB.
  std::size_t size = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  // One byte beyond the stated size: the read that finds the end lands there instead of doubling the
  // buffer. A file that grew meanwhile still grows it.
  data.resize(size > 0 ? size + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    // A read into no space returns 0, which would pass for the end of the file.
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

}  // namespace

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", std::strerror(error.value()), error.value());
}

std::string os_error_text(int error_number) { return os_error_text(std::error_code(error_number, std::generic_category())); }

std::expected<Bytes, std::error_code> read_file(const fs::path& path) { return read_whole<Bytes>(path); }

std::expected<std::string, std::error_code> read_text_file(const fs::path& path) {
  return read_whole<std::string>(path);
}

std::expected<void, std::error_code> write_file(const fs::path& path, ByteView bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view text) {
  return write_file(path, as_bytes(text));
}

std::expected<void, std::error_code> write_new_file(const fs::path& path, ByteView bytes, fs::perms permissions) {
  ::unlink(path.c_str());
  // O_EXCL fails if the name has reappeared since the unlink, even as a link. Mode 0600 keeps
  // other users out until the contents are complete.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_os_error());
  std::expected<void, std::error_code> written = write_all(fd.get(), bytes);
  // From here each step runs only if the ones before it succeeded, so the first error is the one
  // returned.
  if (written && ::fchmod(fd.get(), static_cast<mode_t>(permissions & fs::perms::mask)) != 0) {
    written = std::unexpected(last_os_error());
  }
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_os_error());
  if (written) written = fd.close();
  if (!written) ::unlink(path.c_str());
  return written;
}

std::expected<void, std::error_code> copy_file_contents(int from, int to) {
  for (;;) {
    // The null offsets make both descriptors' own positions advance, which lets the loop below
    // continue after a partial copy.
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

std::expected<void, std::error_code> create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected(error);
  return {};
}

bool is_regular_file_following(const fs::path& path) noexcept {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_directory_following(const fs::path& path) noexcept {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::optional<fs::path> running_executable() {
  // The first call fixes the answer, even an empty one, so it must come before the program is
  // moved.
  static const std::optional<fs::path> recorded = []() -> std::optional<fs::path> {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
  }();
  return recorded;
}

}  // namespace velkin
