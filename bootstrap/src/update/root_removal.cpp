#include "update/root_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/tree_removal.hpp"
#include "base/unique_fd.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Names come from the server (versions) or from anyone who wrote into the root: never terminal controls.
std::string shown(const fs::path& path) { return printable(utf8_lossy(path.native())); }

class Removal {
 public:
  Removal(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void remove(int folder, const std::string& name, const fs::path& path) {
    if (const auto failure = remove_tree_at(folder, name, path)) return fail(failure->path, failure->error);
    removed(path);
  }

  void removed(const fs::path& path) {
    print(out_, "removed {}\n", shown(path));
    ++result_.removed;
  }

  void fail(const fs::path& path, const std::error_code& error) {
    print(err_, "could not remove {}: {}\n", shown(path), os_error_text(error));
    result_.failed = true;
  }

  void note(const fs::path& path, std::string_view why) { print(out_, "left {}: {}\n", shown(path), why); }

  const RootRemoval& result() const { return result_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  RootRemoval result_;
};

// Each installed version on a line of its own, then the Versions folder, which a version that stayed
// keeps (its failure has been told). A Versions that is a link goes as a link. Runs first, so any failure
// so far is one of these.
void remove_versions(int root, const fs::path& versions, Removal& removal) {
  const std::string name = versions.filename().native();
  const UniqueFd folder(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder && errno == ENOENT) return;
  if (folder) {
    if (auto names = folder_entry_names(folder.get())) {
      std::ranges::sort(*names);
      for (const std::string& version : *names) removal.remove(folder.get(), version, versions / version);
    }
  }
  if (!removal.result().failed) removal.remove(root, name, versions);
}

// The root itself once it is empty: a folder, or a link to one, which goes as a link.
void remove_root(const fs::path& root, Removal& removal) {
  std::error_code error;
  if (!fs::is_symlink(root, error)) {
    if (::rmdir(root.c_str()) != 0) return removal.fail(root, last_os_error());
    return removal.removed(root);
  }
  const fs::path target = fs::canonical(root, error);
  if (::unlink(root.c_str()) != 0) return removal.fail(root, last_os_error());
  removal.removed(root);
  if (!error) removal.note(target, "the install root was a link to this folder");
}

}  // namespace

RootRemoval remove_install_root(const fs::path& root, std::FILE* out, std::FILE* err) {
  Removal removal(out, err);
  const UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno != ENOENT) removal.fail(root, last_os_error());
    return removal.result();
  }
  remove_versions(folder.get(), versions_folder(root), removal);
  const std::string versions_name = versions_folder(root).filename().native();
  const std::string lock_name = install_lock_path(root).filename().native();
  auto names = folder_entry_names(folder.get());
  if (!names) {
    removal.fail(root, names.error());
    return removal.result();
  }
  std::ranges::sort(*names);
  for (const std::string& name : *names) {
    if (name != lock_name && name != versions_name) removal.remove(folder.get(), name, root / name);
  }
  if (std::ranges::find(*names, lock_name) != names->end()) removal.remove(folder.get(), lock_name, root / lock_name);
  if (removal.result().failed) return removal.result();
  remove_root(root, removal);
  return removal.result();
}

}  // namespace velkin
