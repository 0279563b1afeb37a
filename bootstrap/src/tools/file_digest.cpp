#include "tools/file_digest.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <memory>
#include <mutex>

namespace velkin {
namespace {

// Large enough for the hasher's widest batch and few system calls, small enough to stay in cache.
constexpr std::size_t read_block = std::size_t{1} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct CloseFile {
  void operator()(const int* fd) const noexcept { ::close(*fd); }
};

std::string hex_of(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  return hex;
}

// A mapped file that shrinks while it is hashed raises SIGBUS on the pages past its new end. The
// thread that is hashing a mapping jumps back out of the hasher; any other SIGBUS keeps its default.
thread_local sigjmp_buf* mapping_landing = nullptr;

void on_bus_error(int signal) {
  if (mapping_landing != nullptr) siglongjmp(*mapping_landing, 1);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void catch_bus_errors() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

// False when a page could not be read; the hasher is then spoiled.
bool hash_guarded(blake3_hasher& hasher, const void* data, std::size_t size) {
  catch_bus_errors();
  sigjmp_buf landing;
  if (sigsetjmp(landing, 1) != 0) {
    mapping_landing = nullptr;
    return false;
  }
  mapping_landing = &landing;
  blake3_hasher_update(&hasher, data, size);
  mapping_landing = nullptr;
  return true;
}

std::expected<FileDigest, std::error_code> digest_by_reading(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return std::unexpected(last_error());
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
  result.digest = hex_of(hasher);
  return result;
}

}  // namespace

std::optional<std::string> digest_mapped(int fd, std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  ::madvise(mapping, size, MADV_SEQUENTIAL);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const bool complete = hash_guarded(hasher, mapping, size);
  ::munmap(mapping, size);
  if (!complete) return std::nullopt;
  return hex_of(hasher);
}

std::expected<FileDigest, std::error_code> digest_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const std::unique_ptr<const int, CloseFile> closer(&fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Hashing straight from the page cache saves copying every byte, which costs about as much as
  // hashing it. Anything that cannot be mapped, or changed while mapped, is read instead.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (auto digest = digest_mapped(fd, size)) return FileDigest{size, std::move(*digest)};
  }
  return digest_by_reading(fd);
}

}  // namespace velkin
