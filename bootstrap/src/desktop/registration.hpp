#pragma once
// Registering the bootstrapper as the current user's handler of the service's URI schemes: one desktop
// entry per scheme in the user's applications folder, then the desktop's tools are told about it.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkin {

enum class Registration : std::uint8_t {
  Written = 0,    // the entry was created or replaced, and the desktop was told
  Unchanged = 1,  // the entry already had exactly this content; nothing was done
};

// Runs a program found through the search path with these arguments and waits for it; the outcome is of
// no interest to the caller.
using CommandRunner = std::function<void(std::string_view program, std::span<const std::string> arguments)>;

// Runs the command with our standard streams through `run_and_wait`, ignoring how it ends.
CommandRunner system_command_runner();

// The seven lines of the scheme's desktop entry, launching `handler` with the link.
std::string desktop_entry_text(std::string_view scheme, const std::filesystem::path& handler);

// The value of that entry's Exec key: `handler` as the program, then the link's field code.
std::string handler_exec(const std::filesystem::path& handler);

// The executable the entries launch: install_root/VelkinBootstrapper when that is a regular file,
// otherwise the running executable; nullopt when the system cannot tell the running executable.
std::optional<std::filesystem::path> handler_executable(const std::filesystem::path& install_root);

// The same for a given running executable. One that lies below the install root's Versions folder is never
// chosen, since an upgrade deletes it; nor is one that another user controls (see unsafe_to_run_from: the
// file or its folder), nor one whose path is not UTF-8. It is first copied to install_root/VelkinBootstrapper
// (under a temporary name, then renamed), and that path is chosen whether or not the copy could be made.
// An install_root/VelkinBootstrapper that another user controls is not chosen either, and is replaced.
std::filesystem::path handler_executable(const std::filesystem::path& install_root,
                                         const std::filesystem::path& running);

// Writes the scheme's desktop entry below $HOME/.local/share/applications unless it is already right,
// then runs update-desktop-database and xdg-mime for it. On failure, the text to show the user.
std::expected<Registration, std::string> register_scheme(std::string_view scheme,
                                                         const std::filesystem::path& handler,
                                                         const CommandRunner& run = system_command_runner());

// Registers all six schemes in order, then reports each failure as "could not register {}: {}" on `err`.
// Does nothing when the running executable cannot be determined. Never stops the launch.
void register_schemes(const std::filesystem::path& install_root, std::FILE* err = stderr,
                      const CommandRunner& run = system_command_runner());

}  // namespace velkin
