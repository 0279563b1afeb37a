/*
 * Checks the layout rules on real folders made below a TempFolder: which names count as versions,
 * when a channel counts as complete, and what pruning deletes. The second and third tests write
 * the files an install would leave, call the function and look at the disk or the result.
 */
#include "release/install_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

TEST(InstallLayout, VersionFolderNames) {
  // Seven characters covering the allowed kinds plus 57 more make exactly 64 bytes, the upper
  // bound; the "x" added below makes 65.
  const std::string longest = "Az09-._" + std::string(57, 'v');
  for (const std::string& name : {std::string("version-1-linux"), std::string("older_copy.2"), longest}) {
    EXPECT_TRUE(is_version_folder_name(name)) << name;
  }
  for (const std::string& name : {std::string(""), std::string(".hidden"), std::string("with space"),
                                  std::string("caf\u00e9"), std::string("bad\xff"), longest + "x"}) {
    EXPECT_FALSE(is_version_folder_name(name)) << name;
  }
  EXPECT_TRUE(is_installed_version_name("version-x"));
  EXPECT_TRUE(is_installed_version_name("version-"));
  EXPECT_FALSE(is_installed_version_name("older_copy.2"));
  // The prefix is right, so it is the byte 0xFF, never part of valid UTF-8, that fails the name.
  EXPECT_FALSE(is_installed_version_name("version-\xff"));
}

TEST(InstallLayout, AChannelIsCompleteOnceItsCopyReads) {
  TempFolder root;
  const fs::path folder = version_folder(root.path(), "version-7-linux");
  EXPECT_EQ(folder, root / "Versions/version-7-linux");
  EXPECT_EQ(completed_channel_copy(folder, Target::Player), std::nullopt);

  write_test_file(version_manifest_path(folder), "version-7-linux\n");
  EXPECT_EQ(completed_channel_copy(folder, Target::Player), std::nullopt) << "manifest.txt alone is no completion mark";

  write_test_file(channel_copy_path(folder, Target::Studio), "version-7-linux\nstudio . 1 -\n");
  EXPECT_EQ(channel_copy_path(folder, Target::Studio), folder / "LinuxStudio64.manifest");
  EXPECT_EQ(completed_channel_copy(folder, Target::Studio), "version-7-linux\nstudio . 1 -\n");
  EXPECT_EQ(completed_channel_copy(folder, Target::Player), std::nullopt);

  // Only copies that read as manifests describe what the folder holds.
  write_test_file(folder / "LinuxPlayer64.manifest", "not a manifest\n");
  // The file before this is readable text without a version line and fails in the parser; this one
  // has a good version line but is dropped earlier, as it is not UTF-8.
  write_test_file(folder / "LinuxServer64.manifest", "version-7-linux\n\xff\n");
  const auto manifests = completed_channel_manifests(folder);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].entries.at(0).name, "studio");
}

TEST(InstallLayout, PruneRemovesOtherInstalledVersionsOnly) {
  TempFolder root;
  const fs::path versions = versions_folder(root.path());
  for (const char* name : {"version-old", "version-current", "keep-me"}) {
    write_test_file(versions / name / "LinuxPlayer64.manifest", "version-x\n");
  }
  TempFolder elsewhere;
  write_test_file(elsewhere / "data.txt", "kept");
  write_test_file(elsewhere / "LinuxPlayer64.manifest", "version-x\n");
  // The link has an installed version's name and its target holds a completion mark of its own, so
  // following it would show as a loss in elsewhere.
  fs::create_directory_symlink(elsewhere.path(), versions / "version-link");
  write_test_file(versions / "version-file", "a file, not a folder");
  EXPECT_TRUE(has_installed_versions(root.path()));

  prune_versions(root.path(), "version-current");

  EXPECT_FALSE(fs::exists(versions / "version-old"));
  // Asks about the link itself; a plain exists would follow it and answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(versions / "version-link")));
  EXPECT_TRUE(fs::exists(versions / "version-current/LinuxPlayer64.manifest"));
  EXPECT_TRUE(fs::exists(versions / "keep-me/LinuxPlayer64.manifest"));
  EXPECT_TRUE(fs::exists(versions / "version-file"));
  // A link is removed as a link: nothing it points to is touched, completion marks included.
  EXPECT_EQ(read_test_file(elsewhere / "data.txt"), "kept");
  EXPECT_TRUE(fs::exists(elsewhere / "LinuxPlayer64.manifest"));

  // What remains is keep-me, which lacks the prefix, and version-file, which is no folder, so
  // neither counts as installed.
  fs::remove_all(versions / "version-current");
  EXPECT_FALSE(has_installed_versions(root.path()));
}

}  // namespace
}  // namespace velkin
