/*
 * Runs remove_tree_at on real folder trees through a descriptor of the parent folder, then looks
 * at what is left on disk. One test covers links and a missing name, the other a failure in the
 * middle of a tree. The path argument only labels failures; the descriptor and the name decide
 * what is removed.
 */
#include "base/tree_removal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "support/temp_folder.hpp"
#include "support/test_mount.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

UniqueFd open_folder(const fs::path& folder) { return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)); }

TEST(RemoveTree, RemovesEverythingBelowAndLinksAsLinks) {
  TempFolder temp;
  write_test_file(temp / "outside/keep.txt", "keep");
  write_test_file(temp / "root/tree/a.txt", "a");
  write_test_file(temp / "root/tree/sub/deeper/b.txt", "b");
  // unlinkat takes this link away at once, without EISDIR, so the folder it points to is never
  // opened and keep.txt survives.
  fs::create_directory_symlink(temp / "outside", temp / "root/tree/sub/folder-link");
  fs::create_symlink(temp / "outside/keep.txt", temp / "root/tree/file-link");
  fs::create_symlink(temp / "nowhere", temp / "root/tree/dangling");
  fs::create_directory_symlink(temp / "outside", temp / "root/top-link");
  const UniqueFd root = open_folder(temp / "root");

  EXPECT_EQ(remove_tree_at(root.get(), "tree", temp / "root/tree"), std::nullopt);
  EXPECT_EQ(remove_tree_at(root.get(), "top-link", temp / "root/top-link"), std::nullopt);
  EXPECT_EQ(remove_tree_at(root.get(), "missing", temp / "root/missing"), std::nullopt);

  EXPECT_TRUE(fs::is_empty(temp / "root"));
  EXPECT_EQ(read_test_file(temp / "outside/keep.txt"), "keep");
  // The temporary UniqueFd lives until the whole expression ends, so the descriptor is still open
  // while the names are read.
  EXPECT_EQ(folder_entry_names(open_folder(temp / "outside").get()), std::vector<std::string>{"keep.txt"});
}

// A read-only file system mounted inside stops the removal there; everything else still goes.
TEST(RemoveTree, GoesOnPastAFailureAndReturnsTheFirst) {
  TempFolder temp;
  write_test_file(temp / "tree/locked/file", "x");
  write_test_file(temp / "tree/other/file", "y");
  write_test_file(temp / "tree/plain", "z");
  auto mount = testing::TestMount::read_only(temp / "tree/locked");
  if (!mount) GTEST_SKIP() << mount.error();
  const UniqueFd folder = open_folder(temp.path());

  const auto failure = remove_tree_at(folder.get(), "tree", temp / "tree");
  ASSERT_TRUE(failure.has_value());
  // Removing locked and then tree fails too, but remove_contents and remove_tree_at keep the
  // earlier error, whatever order the listing gives.
  EXPECT_EQ(failure->path, temp / "tree/locked/file");
  EXPECT_EQ(failure->error, std::make_error_code(std::errc::read_only_file_system));
  EXPECT_TRUE(fs::exists(temp / "tree/locked/file"));
  EXPECT_FALSE(fs::exists(temp / "tree/other"));
  EXPECT_FALSE(fs::exists(temp / "tree/plain"));
}

}  // namespace
}  // namespace velkin
