/*
 * Builds a small source tree in a temporary folder, runs copy_tree over a destination that already
 * holds one of the names, and checks what arrives there.
 */
#include "base/tree_copy.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

TEST(CopyTree, CopiesContentsAndModesAndFollowsFileLinks) {
  TempFolder temp;
  write_test_file(temp / "src/a.txt", "a");
  // Neither dest/sub nor dest/sub/deeper exists yet, so copy_entry has to make each folder before
  // it descends.
  write_test_file(temp / "src/sub/deeper/b.txt", "b");
  write_test_file(temp / "elsewhere.txt", "linked");
  fs::create_symlink(temp / "elsewhere.txt", temp / "src/link.txt");
  fs::permissions(temp / "src/a.txt", fs::perms(0640));
  // These 16 bytes stand where a single "a" goes; overwriting without dropping the old contents
  // would leave a tail behind it.
  write_test_file(temp / "dest/a.txt", "older and longer");

  ASSERT_TRUE(copy_tree(temp / "src", temp / "dest").has_value());
  EXPECT_EQ(read_test_file(temp / "dest/a.txt"), "a");
  EXPECT_EQ(fs::status(temp / "dest/a.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(read_test_file(temp / "dest/sub/deeper/b.txt"), "b");
  EXPECT_FALSE(fs::is_symlink(temp / "dest/link.txt"));
  EXPECT_EQ(read_test_file(temp / "dest/link.txt"), "linked");

  // A link to a folder is copied as a file too, which fails: the copy reports it.
  fs::create_directory_symlink(temp / "src/sub", temp / "src/folder-link");
  EXPECT_EQ(copy_tree(temp / "src", temp / "dest2").error(), std::make_error_code(std::errc::is_a_directory));
}

}  // namespace
}  // namespace velkin
