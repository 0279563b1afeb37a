/*
 * Deletes the scheme entries whose Exec value matches a given handler, along with the
 * default-handler ids that name them. Control runs one way through unregister_schemes: our_entries
 * reads and filters the entries, remove_default_handlers edits the defaults, and the entries are
 * unlinked last. Entries are recognised by reading them, so as long as they are on disk a later
 * run can find them and finish the job. Both removal steps add to one Unregistration result.
 */
#include "desktop/unregistration.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "desktop/key_files.hpp"
#include "release/channels.hpp"

namespace velkin {
namespace {

// For messages only: the native bytes may not be valid UTF-8, so file calls keep using the
// unconverted path.
std::string shown(const fs::path& path) { return printable(utf8_lossy(path.native())); }

struct SchemeEntry {
  fs::path file;
  std::string mime_type;
  std::string desktop_id;
};

// Whether something is at the path, a dangling link included.
bool present(const fs::path& path) {
  std::error_code error;
  // When the lookup itself fails the status has type none, which exists() counts as false, so such
  // an entry is skipped without a line.
  return fs::exists(fs::symlink_status(path, error));
}

// The scheme entries that are ours; the others present are reported as left.
std::vector<SchemeEntry> our_entries(const fs::path& applications, std::span<const fs::path> handlers, std::FILE* out) {
  std::vector<std::string> ours_exec;
  for (const auto& handler : handlers) ours_exec.push_back(handler_exec(handler));
  std::vector<SchemeEntry> entries;
  for (const auto scheme : launch_schemes) {
    SchemeEntry entry{applications / fmt::format("{}.desktop", scheme),
                      fmt::format("x-scheme-handler/{}", scheme), fmt::format("{}.desktop", scheme)};
    if (!present(entry.file)) continue;
    // The read follows links, so a dangling one passes present() and is reported here with the
    // read's error.
    const auto text = read_text_file(entry.file);
    if (!text) {
      print(out, "left {}: {}\n", shown(entry.file), os_error_text(text.error()));
      continue;
    }
    const auto exec = desktop_entry_exec(*text);
    // The whole Exec value has to match; the entry's other lines play no part, and an entry
    // without an Exec value counts as foreign.
    if (!exec || std::ranges::find(ours_exec, *exec) == ours_exec.end()) {
      print(out, "left {}: it starts another program\n", shown(entry.file));
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Writes the text beside the file and renames it into place, with the file's permission bits, so that
// the file is whole at every moment. A link is followed: a file kept elsewhere and linked here stays
// where it is, and so does the link.
std::expected<void, std::error_code> rewrite_file(const fs::path& path, std::string_view text) {
  std::error_code error;
  // Resolving links first puts the new file in the real file's folder, so the rename stays within
  // one directory and replaces the target, not the link.
  fs::path file = fs::canonical(path, error);
  if (error) file = path;
  const fs::perms permissions = fs::status(file, error).permissions() & fs::perms::mask;
  if (error) return std::unexpected(error);
  fs::path beside = file;
  beside += ".velkin-new";
  if (auto written = write_new_file(beside, as_bytes(text), permissions); !written) return written;
  if (::rename(beside.c_str(), file.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const std::error_code renamed = last_os_error();
    ::unlink(beside.c_str());
    return std::unexpected(renamed);
  }
  return {};
}

// Takes our entries' ids out of the default handlers. False when the file is there but cannot be
// read or rewritten.
bool remove_default_handlers(std::span<const SchemeEntry> entries, Unregistration& result, std::FILE* out,
                             std::FILE* err) {
  const auto defaults = user_defaults_file();
  if (!defaults) return true;
  const auto text = read_text_file(*defaults);
  if (!text) {
    // No defaults file means no default to remove, so the entries may still go.
    if (text.error() == std::errc::no_such_file_or_directory) return true;
    print(err, "could not edit {}: {}\n", shown(*defaults), os_error_text(text.error()));
    return false;
  }
  std::vector<DefaultHandler> handlers;
  for (const auto& entry : entries) handlers.push_back({entry.mime_type, entry.desktop_id});
  const DefaultsEdit edit = without_default_handlers(*text, handlers);
  if (edit.removed.empty()) return true;
  if (auto written = rewrite_file(*defaults, edit.text); !written) {
    print(err, "could not edit {}: {}\n", shown(*defaults), os_error_text(written.error()));
    return false;
  }
  // Reported only once the rename has succeeded; each index points into handlers, which keeps the
  // order of entries.
  for (const std::size_t index : edit.removed) {
    print(out, "removed the default handler of {} from {}\n", handlers[index].mime_type, shown(*defaults));
    ++result.removed;
  }
  return true;
}

}  // namespace

std::optional<fs::path> user_defaults_file() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return fs::path(config) / "mimeapps.list";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / ".config/mimeapps.list";
  return std::nullopt;
}

Unregistration unregister_schemes(std::span<const fs::path> handlers, std::FILE* out, std::FILE* err,
                                  const CommandRunner& run) {
  Unregistration result;
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    print(out, "left the desktop entries: no HOME to look in\n");
    return result;
  }
  const fs::path applications = fs::path(home) / ".local/share/applications";
  const std::vector<SchemeEntry> entries = our_entries(applications, handlers, out);
  if (entries.empty()) return result;

  if (!remove_default_handlers(entries, result, out, err)) {
    for (const auto& entry : entries) {
      print(out, "left {}: its default handler could not be removed\n", shown(entry.file));
    }
    result.failed = true;
    return result;
  }
  bool any_removed = false;
  for (const auto& entry : entries) {
    // An entry that vanished since it was read counts as removed. Any other failure is noted and
    // the loop goes on; the entry that stays still matches on the next run, which tries the unlink
    // again.
    if (::unlink(entry.file.c_str()) != 0 && errno != ENOENT) {
      print(err, "could not remove {}: {}\n", shown(entry.file), os_error_text(last_os_error()));
      result.failed = true;
      continue;
    }
    print(out, "removed {}\n", shown(entry.file));
    ++result.removed;
    any_removed = true;
  }
  // One refresh after the loop serves all removals, and a run that removed no entry skips it.
  if (any_removed) run("update-desktop-database", std::vector<std::string>{applications.string()});
  return result;
}

}  // namespace velkin
