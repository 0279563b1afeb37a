#pragma once
// Undoing the URI scheme registration for an uninstall: our desktop entries and the default handlers
// that name them go, anything another program put there stays.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>

#include "desktop/registration.hpp"

namespace velkin {

struct Unregistration {
  int removed = 0;      // "removed" lines printed
  bool failed = false;  // something of ours could not be removed
};

// Where xdg-mime records the user's default handlers: mimeapps.list in $XDG_CONFIG_HOME, or in
// $HOME/.config when that is unset or empty; nothing without either.
std::optional<std::filesystem::path> user_defaults_file();

// Removes the scheme entries in $HOME/.local/share/applications that are ours: those whose Exec value is
// the one registration writes for one of `handlers` (an entry names whichever handler was in force when
// it was written). First their ids leave their schemes' lines in user_defaults_file(), which is written
// anew beside itself and renamed into place (through a link, onto the file it names); then the entries
// go (a link as a link) and the desktop database is refreshed once, as registration does. When the
// defaults cannot be rewritten the entries stay, so that running again can finish.
//
// Prints on `out` "removed {}" for each entry, "removed the default handler of {} from {}" for each
// default handler, and "left {}: {}" for an entry of one of our names that is not ours or cannot be read;
// on `err` "could not remove {}: {}" and "could not edit {}: {}".
Unregistration unregister_schemes(std::span<const std::filesystem::path> handlers, std::FILE* out = stdout,
                                  std::FILE* err = stderr, const CommandRunner& run = system_command_runner());

}  // namespace velkin
