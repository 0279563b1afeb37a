/*
 * Zips client executables and asset folders into package archives, writes the manifests that list
 * them and, when asked, signs each channel. run_pack_mode prepares the signer, then calls
 * pack_channel for one target after another with a shared PackedPackages, so a package common to
 * several channels is built once. Asset folders are walked with an explicit stack: zip_folder pops
 * a folder, and visit_folder adds its files and pushes its sub-folders. Failures travel up as
 * PackError to run_pack_mode, which prints the first one and stops; what was written before it
 * stays on disk.
 */
#include "tools/pack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "release/entry_name.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

PackError io_error(const std::error_code& error) { return PackError::io(os_error_text(error)); }

// A folder on the path from the root down to the folder being listed, identified by device and inode
// so that a link back to it is recognised whatever name it is reached by.
struct FolderOnPath {
  // An inode number is unique only within its device, so both are compared.
  dev_t device;
  ino_t inode;
  // Shared because sibling folders waiting on the stack have the same ancestors, and these must
  // outlive their own visit.
  std::shared_ptr<const FolderOnPath> parent;

  // Walks from this folder up to the root. With a/b/loop linking to a, stat reports a's device and
  // inode, which the chain of b holds. A link to a folder outside the chain is no loop, and its
  // files are packed under the link's name as well.
  bool contains(const struct stat& info) const {
    for (const FolderOnPath* folder = this; folder != nullptr; folder = folder->parent.get()) {
      if (folder->device == info.st_dev && folder->inode == info.st_ino) return true;
    }
    return false;
  }
};

struct FolderToVisit {
  fs::path path;
  std::string relative;  // raw bytes of the path below the root, with a trailing "/" unless empty
  // Begins with this folder itself, so a link to "." inside it is caught too.
  std::shared_ptr<const FolderOnPath> on_path;
};

// A path in a message: a name at fault may hold a line feed or other control characters.
std::string shown(const fs::path& path) { return printable(utf8_lossy(path.native())); }

// Whether manifests of this version read back with it: a version that does not begin with "version-",
// or holds a "/" or a line feed, makes manifests that every reader rejects.
bool manifests_carry(const std::string& version) {
  // Parsing alone is not enough: the comparison also catches a version that parses but comes back
  // different.
  const auto parsed = parse_manifest(render_manifest(Manifest{version, {}}));
  return parsed && parsed->version == version;
}

// Replacing single bytes cannot damage a longer character, since in UTF-8 the byte of a backslash
// occurs only as the backslash itself.
std::string entry_name_of(std::string_view relative) {
  std::string name = utf8_lossy(relative);
  std::ranges::replace(name, '\\', '/');
  return name;
}

// Lists one folder: files become entries at once, sub-folders go onto the stack in listing order.
std::expected<void, PackError> visit_folder(const FolderToVisit& folder, std::vector<FolderToVisit>& stack, ZipWriter& writer) {
  std::error_code error;
  fs::directory_iterator listing(folder.path, error);
  if (error) return std::unexpected(io_error(error));
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) return std::unexpected(io_error(error));
    const fs::path path = folder.path / listing->path().filename();
    // Kept as raw bytes down the tree and converted only when an entry is named, so that path
    // below still opens the real file.
    const std::string relative = folder.relative + listing->path().filename().native();
    struct stat info {};
    // stat follows links, so the type, device and inode are those of the target; a dangling link
    // fails here with the system's error.
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(io_error(last_os_error()));
    if (S_ISDIR(info.st_mode)) {
      if (folder.on_path->contains(info)) {
        return std::unexpected(PackError::io(fmt::format("{} leads back to a folder that contains it", path.native())));
      }
      // The trailing "/" lets the next visit form names by plain joining: "textures/" and "a.png"
      // give "textures/a.png".
      stack.push_back({path, relative + "/",
                       std::make_shared<const FolderOnPath>(FolderOnPath{info.st_dev, info.st_ino, folder.on_path})});
      continue;
    }
    // Reading a FIFO would wait for a writer and a device such as /dev/zero never ends.
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected(PackError::refused(fmt::format("{} is not a regular file", shown(path))));
    }
    // A name such as "..\\evil.txt" turns into "../evil.txt": every install would refuse the package.
    const std::string name = entry_name_of(relative);
    if (!installer_accepts_entry_name(name)) {
      return std::unexpected(
          PackError::refused(fmt::format("{} would be the entry {}, which installs refuse", shown(path), printable(name))));
    }
    // One file is held in memory at a time, besides the archive. Its permissions on disk are not
    // carried over: the entry gets the fixed mode below.
    auto contents = read_file(path);
    if (!contents) return std::unexpected(io_error(contents.error()));
    if (auto added = writer.add(name, *contents, regular_file_mode); !added) {
      return std::unexpected(PackError::archive(added.error()));
    }
  }
  // A failed increment sets the iterator to the end, so the loop stops just as it does after the
  // last file. Without this check a listing that broke off would give an archive with files
  // missing and no error.
  if (error) return std::unexpected(io_error(error));
  return {};
}

std::expected<ZipWriter, PackError> start_archive() {
  auto writer = ZipWriter::create();
  if (!writer) return std::unexpected(PackError::archive(writer.error()));
  return std::move(*writer);
}

// Takes the writer as an rvalue because finishing consumes it; nothing can be added afterwards.
std::expected<ByteBuffer, PackError> finish_archive(ZipWriter&& writer) {
  auto archive = std::move(writer).finish();
  if (!archive) return std::unexpected(PackError::archive(archive.error()));
  return std::move(*archive);
}

// Builds and writes VERSIONFOLDER/NAME.zip unless this run already wrote it, and returns its entry.
template <typename Build>
std::expected<ManifestEntry, PackError> package_entry(const fs::path& version_folder, std::string_view name,
                                                      std::string_view folder, PackedPackages* packed, Build build) {
  const fs::path archive_path = version_folder / fmt::format("{}.zip", name);
  if (packed != nullptr) {
    if (const ManifestEntry* entry = packed->find(archive_path)) return *entry;
  }
  // The build step is passed as a callable so that a package found above costs no zipping at all.
  std::expected<ByteBuffer, PackError> archive = build();
  if (!archive) return std::unexpected(archive.error());
  ManifestEntry entry = make_entry(name, folder, archive->view());
  if (auto written = write_file(archive_path, archive->view()); !written) return std::unexpected(io_error(written.error()));
  // Remembered only after the write succeeded, so a later channel cannot list an archive that
  // never reached the disk.
  if (packed != nullptr) packed->remember(archive_path, entry);
  return entry;
}

}  // namespace

std::string PackError::display() const {
  if (kind == Kind::Missing) return fmt::format("{} is not there", text);
  return text;
}

// The pointer stays valid while other archives are remembered, because inserting into a std::map
// does not move its elements.
const ManifestEntry* PackedPackages::find(const fs::path& archive) const {
  const auto found = entries_.find(archive);
  return found == entries_.end() ? nullptr : &found->second;
}

void PackedPackages::remember(const fs::path& archive, ManifestEntry entry) { entries_.insert_or_assign(archive, std::move(entry)); }

std::expected<ByteBuffer, PackError> zip_single_file(const fs::path& source, std::string_view entry_name, std::uint32_t mode) {
  if (!is_regular_file_following(source)) return std::unexpected(PackError::missing(source));
  auto contents = read_file(source);
  if (!contents) return std::unexpected(io_error(contents.error()));
  auto writer = start_archive();
  if (!writer) return std::unexpected(writer.error());
  if (auto added = writer->add(entry_name, *contents, mode); !added) return std::unexpected(PackError::archive(added.error()));
  return finish_archive(std::move(*writer));
}

std::expected<ByteBuffer, PackError> zip_folder(const fs::path& root) {
  if (!is_directory_following(root)) return std::unexpected(PackError::missing(root));
  // The root's device and inode start the chain, so a link back to the root itself is recognised.
  struct stat root_info {};
  if (::stat(root.c_str(), &root_info) != 0) return std::unexpected(io_error({errno, std::generic_category()}));
  auto writer = start_archive();
  if (!writer) return std::unexpected(writer.error());

  std::vector<FolderToVisit> stack;
  // The empty relative path gives the root's files bare names, and the null parent ends the walk
  // in contains.
  stack.push_back({root, "", std::make_shared<const FolderOnPath>(FolderOnPath{root_info.st_dev, root_info.st_ino, nullptr})});
  // If the root lists a/, x.txt and b/ in that order, x.txt is added first, then the files of b,
  // then those of a, because the last folder pushed is popped first.
  while (!stack.empty()) {
    // Moved out of the stack before the visit: visit_folder pushes onto the same vector, which may
    // reallocate and would leave a reference to its last element dangling.
    const FolderToVisit folder = std::move(stack.back());
    stack.pop_back();
    if (auto visited = visit_folder(folder, stack, *writer); !visited) return std::unexpected(visited.error());
  }
  return finish_archive(std::move(*writer));
}

std::expected<PackOutcome, PackError> pack_channel(Target target, const PackValues& values, PackedPackages* packed) {
  const ReleaseOs family = values.family;
  const std::string version = channel_version(values.version, family);
  // Checked before the version becomes part of a path, so a refused version leaves no folder
  // behind.
  if (!manifests_carry(version)) {
    return std::unexpected(PackError::refused(fmt::format(
        "the version {} would make manifests that no reader accepts (a version begins with \"{}\")",
        printable(values.version), version_prefix)));
  }
  PackOutcome outcome{{version, {}}, values.release / version, values.release / channel_name(family, target)};
  if (auto created = create_folders(outcome.version_folder); !created) return std::unexpected(io_error(created.error()));

  // Linux clients are started straight from the installed folder, so their executables keep the execute bit.
  const std::uint32_t executable_mode = family == ReleaseOs::Linux ? executable_file_mode : regular_file_mode;
  for (const std::string_view package : executable_packages(target)) {
    const std::string file_name = executable_name(package, family);
    // The lambda may capture by reference because package_entry calls it, if at all, before it
    // returns.
    auto entry = package_entry(outcome.version_folder, package, "", packed,
                               [&] { return zip_single_file(values.binaries / file_name, file_name, executable_mode); });
    if (!entry) return std::unexpected(entry.error());
    outcome.manifest.entries.push_back(std::move(*entry));
  }

  for (const std::string_view folder : asset_folders(target)) {
    const fs::path root = values.assets / folder;
    // A missing asset folder just leaves its package out of the manifest, whereas a missing
    // executable above fails the channel.
    if (!is_directory_following(root)) continue;
    auto entry = package_entry(outcome.version_folder, folder, folder, packed, [&] { return zip_folder(root); });
    if (!entry) return std::unexpected(entry.error());
    outcome.manifest.entries.push_back(std::move(*entry));
  }

  // Both manifests get the same text. The channel's copy comes last, once the archives it names
  // are written, so a failure before that leaves the channel folder untouched.
  const std::string text = render_manifest(outcome.manifest);
  if (auto written = write_file(outcome.version_folder / "manifest.txt", text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  if (auto created = create_folders(outcome.channel_folder); !created) return std::unexpected(io_error(created.error()));
  if (auto written = write_file(outcome.channel_folder / "manifest.txt", text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return outcome;
}

int run_pack_mode(const PackValues& values, std::FILE* out, std::FILE* err) {
  std::optional<Signer> signer;
  // Any signing value that differs from the defaults asks for signing.
  if (values.signing != SigningValues{}) {
    // The clock is read once, in whole seconds, and the one signer then serves all channels.
    auto made = make_signer(values.signing, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!made) {
      print(err, "could not sign: {}\n", made.error());
      return 1;
    }
    signer = std::move(*made);
  }
  // Starts empty in each run, so archives left on disk by an earlier run are built again and not
  // reused.
  PackedPackages packed;
  for (const Target target : all_targets) {
    const std::string_view channel = channel_name(values.family, target);
    auto outcome = pack_channel(target, values, &packed);
    if (!outcome) {
      print(err, "could not pack {}: {}\n", channel, outcome.error().display());
      return 1;
    }
    print(out, "{} -> {} ({} packages)\n", outcome->channel_folder.native(), values.version,
               outcome->manifest.entries.size());
    if (!signer) continue;
    // Must follow pack_channel: the call passes the release folder and channel name but no
    // manifest text, so the manifest has to be on disk by now.
    const auto signed_file = sign_channel(values.release, channel, *signer);
    if (!signed_file) {
      print(err, "could not sign {}: {}\n", channel, signed_file.error());
      return 1;
    }
    print(out, "{}\n", signed_line(*signed_file, *signer));
  }
  return 0;
}

}  // namespace velkin
