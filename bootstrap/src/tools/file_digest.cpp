#include "tools/file_digest.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <memory>
#include <mutex>

#include "release/manifest.hpp"

namespace velkin {
namespace {

// Large enough for the hasher's widest batch and few system calls, small enough to stay in cache.
constexpr std::size_t read_block = std::size_t{1} << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

struct CloseFile {
  void operator()(const int* fd) const noexcept { ::close(*fd); }
};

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
bool hash_guarded(PackageHasher& hasher, const void* data, std::size_t size) {
  catch_bus_errors();
  sigjmp_buf landing;
  if (sigsetjmp(landing, 1) != 0) {
    mapping_landing = nullptr;
    return false;
  }
  mapping_landing = &landing;
  hasher.update(data, size);
  mapping_landing = nullptr;
  return true;
}

std::expected<FileDigest, std::error_code> digest_by_reading(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return std::unexpected(last_error());
  PackageHasher hasher;
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(read_block);
  FileDigest result;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), read_block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    hasher.update(block.get(), static_cast<std::size_t>(n));
    result.size += static_cast<std::uint64_t>(n);
  }
  result.digest = hasher.finish();
  return result;
}

}  // namespace

std::optional<std::string> digest_mapped(int fd, std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  ::madvise(mapping, size, MADV_SEQUENTIAL);
  PackageHasher hasher;
  const bool complete = hash_guarded(hasher, mapping, size);
  ::munmap(mapping, size);
  if (!complete) return std::nullopt;
  return hasher.finish();
}

std::expected<FileDigest, std::error_code> digest_file(const std::filesystem::path& path) {
  // Opened without waiting: opening a FIFO for reading would otherwise wait for a writer, forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  const std::unique_ptr<const int, CloseFile> closer(&fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // A FIFO, a socket or a device such as /dev/zero has no end to hash up to.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Hashing straight from the page cache saves copying every byte, which costs about as much as
  // hashing it. Anything that cannot be mapped, or changed while mapped, is read instead.
  if (info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (auto digest = digest_mapped(fd, size)) return FileDigest{size, std::move(*digest)};
  }
  return digest_by_reading(fd);
}

}  // namespace velkin
