#pragma once
// Starting other programs: without a shell, with our environment and standard streams.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velkin {

// Where a bare program name is found through PATH; nullopt when it is not there.
std::optional<std::filesystem::path> find_in_path(std::string_view program);

// Starts `executable` with `arguments` (after the program name) in `working_folder` (empty: ours) and
// returns at once. The process is detached (started through an intermediate child that we reap), so it
// outlives us and never lingers as our zombie. A relative executable is taken from our working folder.
// Fails with the system's error when it cannot be executed, and with EINVAL for a text holding a NUL
// byte, which could only arrive cut short.
std::expected<void, std::error_code> start_detached(const std::filesystem::path& executable,
                                                    std::span<const std::string> arguments,
                                                    const std::filesystem::path& working_folder = {});

// The same for an executable already open (O_PATH is enough), which is what runs whatever its path names
// by then; `shown_as` is the program name it gets. A script (a "#!" line) is handed to its interpreter
// through /dev/fd, for which the descriptor is left open in it.
std::expected<void, std::error_code> start_detached(int executable, const std::filesystem::path& shown_as,
                                                    std::span<const std::string> arguments,
                                                    const std::filesystem::path& working_folder = {});

// Runs a program found through PATH and waits for it; returns its exit status (128 + the signal number
// when a signal ended it). ENOENT when the program is not found, EINVAL for a text holding a NUL byte.
std::expected<int, std::error_code> run_and_wait(std::string_view program, std::span<const std::string> arguments);

}  // namespace velkin
