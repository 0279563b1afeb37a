#include "base/confined_folder.hpp"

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

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folder last written into stays open for the next file: files that go back and forth between folders,
// and folders of the same name at other depths, must each land where their own path says.
TEST(ConfinedFolder, FilesLandWhereTheirPathSaysWhateverCameBefore) {
  TempFolder temp;
  auto folder = ConfinedFolder::open(temp / "dest");
  ASSERT_TRUE(folder.has_value());
  const std::vector<std::string_view> paths = {"a/f", "b/f", "a/g", "f", "a/b/f", "b/a/f", "a/f2", "a/b/g", "b/f2"};
  for (const auto path : paths) {
    ASSERT_TRUE(folder->write_file(components(path), as_bytes(path)).has_value()) << path;
  }
  for (const auto path : paths) EXPECT_EQ(read_test_file(temp / "dest" / path), path);

  // What stands in the way of a new file goes first; a folder there stays and fails the file.
  write_test_file(temp / "outside", "outside");
  fs::create_symlink(temp / "outside", temp / "dest/a/link");
  ASSERT_TRUE(folder->write_file(components("a/link"), as_bytes(std::string_view("new"))).has_value());
  EXPECT_FALSE(fs::is_symlink(temp / "dest/a/link"));
  EXPECT_EQ(read_test_file(temp / "dest/a/link"), "new");
  EXPECT_EQ(read_test_file(temp / "outside"), "outside");
  ASSERT_TRUE(folder->write_file(components("a/f"), as_bytes(std::string_view("again"))).has_value());
  EXPECT_EQ(read_test_file(temp / "dest/a/f"), "again");
  EXPECT_EQ(folder->write_file(components("a/b"), as_bytes(std::string_view("x"))).error(),
            std::make_error_code(std::errc::is_a_directory));
  EXPECT_TRUE(fs::is_directory(temp / "dest/a/b"));
}

}  // namespace
}  // namespace velkin
