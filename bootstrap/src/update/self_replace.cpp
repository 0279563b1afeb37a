#include "update/self_replace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Held from the rename to the end of the copy; see freeze_bootstrapper_replacement.
std::mutex& replacement_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Started from the version folder itself, the two paths name one file and there is nothing to do.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error_a, error_b;
  const fs::path canonical_a = fs::canonical(a, error_a);
  const fs::path canonical_b = fs::canonical(b, error_b);
  return !error_a && !error_b && canonical_a == canonical_b;
}

std::expected<void, std::error_code> put_in_place(const fs::path& release_file, ByteView contents,
                                                  const fs::path& executable) {
  struct stat info {};
  if (::stat(release_file.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (auto written = write_file(executable, contents); !written) return written;
  if (::chmod(executable.c_str(), info.st_mode & 0777) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

void report_failure(std::FILE* err, const std::error_code& error) {
  print(err, "could not replace the launcher: {}\n", os_error_text(error));
  std::fflush(err);
}

}  // namespace

void replace_executable(const fs::path& executable, const fs::path& version_folder, std::FILE* out, std::FILE* err) {
  const fs::path release_file = version_folder / "VelkinBootstrapper";
  if (!is_regular_file_following(release_file) || !is_regular_file_following(executable)) return;
  if (same_file(executable, release_file)) return;
  const auto new_contents = read_file(release_file);
  const auto old_contents = read_file(executable);
  if (!new_contents || !old_contents || *new_contents == *old_contents) return;

  // The running program keeps its file open under the aside name; a later start deletes it.
  const std::lock_guard replacing(replacement_mutex());
  const fs::path aside = aside_path(executable);
  // A program that already bears the aside name would delete itself below.
  if (aside == executable) return;
  std::error_code ignored;
  fs::remove(aside, ignored);
  if (std::rename(executable.c_str(), aside.c_str()) != 0) {
    report_failure(err, std::error_code(errno, std::generic_category()));
    return;
  }
  if (auto copied = put_in_place(release_file, *new_contents, executable); !copied) {
    std::rename(aside.c_str(), executable.c_str());
    report_failure(err, copied.error());
    return;
  }
  print(out, "the launcher replaced itself with the one from this release\n");
  std::fflush(out);
}

fs::path aside_path(const fs::path& executable) {
  fs::path aside = executable;
  aside.replace_extension("old");
  return aside;
}

void freeze_bootstrapper_replacement() {
  // Never released: the program ends while holding it.
  replacement_mutex().lock();
}

void replace_bootstrapper(const fs::path& version_folder) {
  if (const auto executable = running_executable()) replace_executable(*executable, version_folder, stdout, stderr);
}

}  // namespace velkin
