#pragma once
// Thin, non-throwing wrappers over the file system: whole-file reads and writes, folder creation,
// type tests that follow symbolic links, and the system's description of a failure.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"

namespace velkin {

namespace fs = std::filesystem;

// "<system's text> (os error <number>)", the form in which every file-system failure is shown.
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int error_number);

std::expected<Bytes, std::error_code> read_file(const fs::path& path);
std::expected<std::string, std::error_code> read_text_file(const fs::path& path);

// Creates or truncates the file and writes all bytes; new files get 0666 before the umask.
std::expected<void, std::error_code> write_file(const fs::path& path, ByteView bytes);
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view text);

// Writes a complete file in one go, for a rename to publish: any file at the path is removed, a new one
// is created with these permission bits (not subject to the umask), filled and flushed to the disk. On
// failure nothing is left at the path.
std::expected<void, std::error_code> write_new_file(const fs::path& path, ByteView bytes, fs::perms permissions);

// Copies everything from the current position of `from` to `to`: inside the kernel where it can, by
// reading and writing where it cannot (across file systems on older kernels).
std::expected<void, std::error_code> copy_file_contents(int from, int to);

// Creates the folder and every missing parent (0777 before the umask); an existing folder is fine.
std::expected<void, std::error_code> create_folders(const fs::path& path);

// Type tests that follow symbolic links and never throw; anything unreadable counts as "no".
bool is_regular_file_following(const fs::path& path) noexcept;
bool is_directory_following(const fs::path& path) noexcept;

// Path of the running executable as the system recorded it at start-up (/proc/self/exe).
// Taken once and kept, so that it still names the program after it has been moved aside.
std::optional<fs::path> running_executable();

}  // namespace velkin
