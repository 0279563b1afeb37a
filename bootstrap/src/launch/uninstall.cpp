#include "launch/uninstall.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/unregistration.hpp"
#include "release/install_layout.hpp"
#include "update/install_lock.hpp"
#include "update/install_root.hpp"
#include "update/root_removal.hpp"

namespace velkin {

int run_uninstall_mode(std::FILE* out, std::FILE* err) {
  const fs::path root = install_root_without_creating();
  // As for a launch: a root that another user controls is not ours to empty.
  if (const auto why = unsafe_install_root(root)) {
    print(err, "not using {}: {}\n", printable(utf8_lossy(root.native())), *why);
    return 1;
  }
  const bool root_there = is_directory_following(root);
  // Taken before anything is touched, and held until the root is gone: a launch that starts meanwhile
  // waits and then installs afresh instead of writing into a root on its way out.
  std::optional<InstallLock> lock;
  if (root_there) {
    lock = InstallLock::try_take(root);
    if (!lock) {
      print(err, "another launch is installing into {}: uninstall again once it has finished\n",
            printable(utf8_lossy(root.native())));
      return 1;
    }
  }

  // The entries name the copy in the install root or the program that wrote them, whichever was the
  // handler then; both run this program.
  std::vector<fs::path> handlers{handler_copy_path(root)};
  if (const auto running = running_executable()) handlers.push_back(*running);
  const Unregistration desktop = unregister_schemes(handlers, out, err);
  const RootRemoval removal = root_there ? remove_install_root(root, out, err) : RootRemoval{};

  const bool failed = desktop.failed || removal.failed;
  if (!failed && desktop.removed + removal.removed == 0) print(out, "nothing to remove\n");
  return failed ? 1 : 0;
}

}  // namespace velkin
