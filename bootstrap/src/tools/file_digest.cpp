#include "tools/file_digest.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace velkin {
namespace {

// Large enough for the hasher's widest batch and few system calls, small enough to stay in cache.
constexpr std::size_t read_block = std::size_t{1} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct CloseFile {
  void operator()(const int* fd) const noexcept { ::close(*fd); }
};

std::string hex_of(const std::array<std::uint8_t, BLAKE3_OUT_LEN>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::expected<FileDigest, std::error_code> digest_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const std::unique_ptr<const int, CloseFile> closer(&fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(read_block);
  FileDigest result;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), read_block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, block.get(), static_cast<std::size_t>(n));
    result.size += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  result.digest = hex_of(digest);
  return result;
}

}  // namespace velkin
