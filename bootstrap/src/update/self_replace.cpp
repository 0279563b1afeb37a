#include "update/self_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Started from the version folder itself, the two paths name one file and there is nothing to do.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error_a, error_b;
  const fs::path canonical_a = fs::canonical(a, error_a);
  const fs::path canonical_b = fs::canonical(b, error_b);
  return !error_a && !error_b && canonical_a == canonical_b;
}

// Whether two files hold the same bytes, compared a piece at a time: in the usual case, the release's
// bootstrapper being the program already running, reading both whole into new memory first cost the end
// of every install 20 ms on a test machine, most of it spent clearing the new pages.
bool same_contents(const fs::path& a, const fs::path& b) {
  const UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat first_status {}, second_status {};
  if (!first || !second || ::fstat(first.get(), &first_status) != 0 || ::fstat(second.get(), &second_status) != 0 ||
      first_status.st_size != second_status.st_size) {
    return false;
  }
  // Fills `out` from `fd` at `at`; false on an error or an end before it is full.
  const auto read_piece = [](int fd, std::span<std::uint8_t> out, off_t at) {
    for (std::size_t filled = 0; filled < out.size();) {
      const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, at + static_cast<off_t>(filled));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      filled += static_cast<std::size_t>(n);
    }
    return true;
  };
  constexpr off_t piece = 256 * 1024;
  std::vector<std::uint8_t> first_piece(piece), second_piece(piece);
  for (off_t at = 0; at < first_status.st_size; at += piece) {
    const auto size = static_cast<std::size_t>(std::min(piece, first_status.st_size - at));
    if (!read_piece(first.get(), {first_piece.data(), size}, at) ||
        !read_piece(second.get(), {second_piece.data(), size}, at) ||
        !std::equal(first_piece.begin(), first_piece.begin() + static_cast<std::ptrdiff_t>(size), second_piece.begin())) {
      return false;
    }
  }
  return true;
}

// Keeps the running program's file under the aside name: a second name for the same file when the file
// system allows it, a copy otherwise.
std::expected<void, std::error_code> keep_aside(const fs::path& executable, ByteView old_contents,
                                                const fs::path& aside) {
  std::error_code ignored;
  fs::remove(aside, ignored);
  if (::link(executable.c_str(), aside.c_str()) == 0) return {};
  return write_file(aside, old_contents);
}

// The folder's entry for the new name reaches the disk too; a failure only costs durability.
void flush_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

void report_failure(std::FILE* err, const std::error_code& error) {
  print(err, "could not replace the launcher: {}\n", os_error_text(error));
  std::fflush(err);
}

}  // namespace

void replace_executable(const fs::path& executable, const fs::path& version_folder, std::FILE* out, std::FILE* err) {
  const fs::path release_file = version_folder / "VelkinBootstrapper";
  if (!is_regular_file_following(release_file) || !is_regular_file_following(executable)) return;
  if (same_file(executable, release_file) || same_contents(executable, release_file)) return;
  const auto new_contents = read_file(release_file);
  const auto old_contents = read_file(executable);
  if (!new_contents || !old_contents || *new_contents == *old_contents) return;
  const fs::path aside = aside_path(executable);
  // A program that already bears the aside name would delete itself below.
  if (aside == executable) return;
  std::error_code status_error;
  const fs::perms permissions = fs::status(release_file, status_error).permissions() & fs::perms::mask;
  if (status_error) return report_failure(err, status_error);

  // The executable's path names a complete program at every moment: the old one until the rename, the
  // new one after it. A process ended anywhere in between leaves at most the temporary file or the aside
  // name behind, which the next replacement and the next start remove.
  const fs::path replacement = replacement_path(executable);
  // Complete with contents, permission bits and a flush to the disk before the rename publishes it, so
  // that not even a power loss leaves a partial or non-executable file at the executable's path.
  if (auto written = write_new_file(replacement, *new_contents, permissions); !written) {
    return report_failure(err, written.error());
  }
  if (auto kept = keep_aside(executable, *old_contents, aside); !kept) {
    ::unlink(replacement.c_str());
    return report_failure(err, kept.error());
  }
  if (std::rename(replacement.c_str(), executable.c_str()) != 0) {
    const std::error_code error = last_os_error();
    ::unlink(replacement.c_str());
    ::unlink(aside.c_str());
    return report_failure(err, error);
  }
  flush_folder(executable.parent_path());
  print(out, "the launcher replaced itself with the one from this release\n");
  std::fflush(out);
}

fs::path aside_path(const fs::path& executable) {
  fs::path aside = executable;
  aside.replace_extension("old");
  return aside;
}

fs::path replacement_path(const fs::path& executable) {
  fs::path replacement = executable;
  replacement += ".new";
  return replacement;
}

void replace_bootstrapper(const fs::path& version_folder) {
  if (const auto executable = running_executable()) replace_executable(*executable, version_folder, stdout, stderr);
}

}  // namespace velkin
