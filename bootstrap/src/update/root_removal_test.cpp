/*
 * Runs the removal of an install root on real folders in a temporary place and compares its
 * printed lines, its result and what is left on disk. Each test builds a root, by hand or with
 * fill_root, calls remove_root, which collects both output streams as text, and then looks at the
 * disk. The three cases are a plain root holding links that lead out, a root that is itself a
 * link, and a root with one part that refuses removal.
 */
#include "update/root_removal.hpp"

#include <gtest/gtest.h>

#include "support/captured_stream.hpp"
#include "support/temp_folder.hpp"
#include "support/test_mount.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

struct Removed {
  RootRemoval result;
  std::string out;
  std::string err;
};

// Both streams are read only after the removal has returned, so the texts hold all its lines in
// printed order.
Removed remove_root(const fs::path& root) {
  testing::CapturedStream out, err;
  const RootRemoval result = remove_install_root(root, out.get(), err.get());
  return {result, out.text(), err.text()};
}

// What launches leave in a root: versions (one of them partly installed), logs, the handler copy, the lock.
void fill_root(const fs::path& root) {
  write_test_file(root / "Versions/version-a-linux/VelkinPlayerBeta", "client");
  write_test_file(root / "Versions/version-a-linux/content/fonts/sans.ttf", "font");
  write_test_file(root / "Versions/version-b-linux/.content.unpacked", "hash");
  write_test_file(root / "logs/launch-20261217T100000Z-42.log", "log");
  write_test_file(root / "VelkinBootstrapper", "program");
  write_test_file(root / "install.lock", "");
}

TEST(RootRemoval, RemovesEverythingLockLastAndNeverFollowsALinkOut) {
  TempFolder temp;
  const fs::path root = temp / "home/.velkin";
  fill_root(root);
  write_test_file(temp / "outside/keep.txt", "keep");
  // One link lies deep inside a version and gets no line of its own; the one directly in the root
  // does.
  fs::create_directory_symlink(temp / "outside", root / "Versions/version-a-linux/content/linked");
  fs::create_directory_symlink(temp / "outside", root / "linked");

  const Removed removed = remove_root(root);
  const std::string r = root.string();
  // Versions come before their folder, then the other entries by name, capitals first. By name
  // install.lock would precede linked, yet it comes after logs because the lock goes last.
  EXPECT_EQ(removed.out, "removed " + r + "/Versions/version-a-linux\nremoved " + r +
                             "/Versions/version-b-linux\nremoved " + r + "/Versions\nremoved " + r +
                             "/VelkinBootstrapper\nremoved " + r + "/linked\nremoved " + r + "/logs\nremoved " + r +
                             "/install.lock\nremoved " + r + "\n");
  EXPECT_EQ(removed.err, "");
  // Two versions, the Versions folder, four other entries and the root: 2 + 1 + 4 + 1 = 8.
  EXPECT_EQ(removed.result.removed, 8);
  EXPECT_FALSE(removed.result.failed);
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(read_test_file(temp / "outside/keep.txt"), "keep");

  const Removed again = remove_root(root);
  EXPECT_EQ(again.out + again.err, "");
  EXPECT_EQ(again.result.removed, 0);
}

// An install root on another disk, reached through a link: emptied through it, the link goes, the
// folder it named stays and is named.
TEST(RootRemoval, ARootThatIsALinkIsEmptiedThenRemovedAsALink) {
  TempFolder temp;
  write_test_file(temp / "disk/velkin/Versions/version-a-linux/x", "x");
  fs::create_directory_symlink(temp / "disk/velkin", temp / ".velkin");
  const std::string r = (temp / ".velkin").string();

  const Removed removed = remove_root(temp / ".velkin");
  EXPECT_EQ(removed.out, "removed " + r + "/Versions/version-a-linux\nremoved " + r + "/Versions\nremoved " + r +
                             "\nleft " + (temp / "disk/velkin").string() +
                             ": the install root was a link to this folder\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / ".velkin")));
  // is_empty throws for a missing path, so this also shows that the folder still exists.
  EXPECT_TRUE(fs::is_empty(temp / "disk/velkin"));
}

// What cannot be removed is told once, with the system's reason; everything else goes, and the folders
// that hold what stayed stay.
TEST(RootRemoval, WhatCannotBeRemovedIsToldAndTheRestGoes) {
  TempFolder temp;
  const fs::path root = temp / ".velkin";
  fill_root(root);
  auto mount = testing::TestMount::read_only(root / "Versions/version-b-linux");
  // Where the mount cannot be made, nothing would refuse removal, so the test is skipped.
  if (!mount) GTEST_SKIP() << mount.error();

  const Removed removed = remove_root(root);
  const std::string r = root.string();
  EXPECT_EQ(removed.err, "could not remove " + r +
                             "/Versions/version-b-linux/.content.unpacked: Read-only file system (os error 30)\n");
  // No line for version-b-linux, Versions or the root, since each still holds the file that
  // stayed; the lock goes all the same.
  EXPECT_EQ(removed.out, "removed " + r + "/Versions/version-a-linux\nremoved " + r + "/VelkinBootstrapper\nremoved " +
                             r + "/logs\nremoved " + r + "/install.lock\n");
  EXPECT_TRUE(removed.result.failed);
  EXPECT_TRUE(fs::exists(root / "Versions/version-b-linux/.content.unpacked"));
}

}  // namespace
}  // namespace velkin
