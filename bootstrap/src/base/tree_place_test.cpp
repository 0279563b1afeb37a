#include "base/tree_place.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

TEST(PlaceTree, EntersTheSameFilesWithoutCopying) {
  TempFolder temp;
  write_test_file(temp / "src/a.txt", "a");
  write_test_file(temp / "src/sub/deeper/b.txt", "b");
  fs::permissions(temp / "src/a.txt", fs::perms(0640));
  write_test_file(temp / "dest/a.txt", "older and longer");
  const fs::path was_there = temp / "other-name";
  fs::create_hard_link(temp / "dest/a.txt", was_there);

  ASSERT_TRUE(place_tree(temp / "src", temp / "dest").has_value());
  EXPECT_TRUE(fs::equivalent(temp / "dest/a.txt", temp / "src/a.txt"));
  EXPECT_TRUE(fs::equivalent(temp / "dest/sub/deeper/b.txt", temp / "src/sub/deeper/b.txt"));
  EXPECT_EQ(fs::status(temp / "dest/a.txt").permissions(), fs::perms(0640));
  // The file that was in the way lost a name, not its contents: nothing is written through it.
  EXPECT_EQ(read_test_file(was_there), "older and longer");
}

// Where links cannot be made (here: from memory to the disk), the files are copied with their modes.
TEST(PlaceTree, CopiesWhereTheSystemRefusesLinks) {
  TempFolder temp;
  std::error_code error;
  if (!fs::is_directory("/dev/shm", error) || fs::status("/dev/shm").type() != fs::file_type::directory) {
    GTEST_SKIP() << "no /dev/shm";
  }
  const fs::path memory = fs::path("/dev/shm") / ("velkin-place-" + std::to_string(::getpid()));
  write_test_file(memory / "a.txt", "a");
  fs::permissions(memory / "a.txt", fs::perms(0750));
  struct stat source {}, target {};
  ASSERT_EQ(::stat(memory.c_str(), &source), 0);
  ASSERT_EQ(::stat(temp.path().c_str(), &target), 0);
  if (source.st_dev == target.st_dev) {
    fs::remove_all(memory);
    GTEST_SKIP() << "/dev/shm lies on the temporary folder's file system";
  }
  const auto placed = place_tree(memory, temp / "dest");
  fs::remove_all(memory);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(read_test_file(temp / "dest/a.txt"), "a");
  EXPECT_EQ(fs::status(temp / "dest/a.txt").permissions(), fs::perms(0750));
}

// An installed folder is where the client runs, so anything may lie in it. Whatever is not a folder or a
// regular file ends the copy at once with an error (the caller downloads the package instead), and
// nothing is read through it: a FIFO without a writer used to hold the copy, and with it the install
// lock, for ever.
TEST(PlaceTree, AnythingButFoldersAndRegularFilesEndsThePlacingWithoutWaiting) {
  TempFolder temp;
  write_test_file(temp / "elsewhere.txt", "linked");
  struct Case {
    std::string name;
    std::function<void(const fs::path& entry)> make;
    std::error_code error;
  };
  const std::vector<Case> cases{
      {"a FIFO", [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); },
       std::make_error_code(std::errc::not_supported)},
      {"a link to a file", [&](const fs::path& entry) { fs::create_symlink(temp / "elsewhere.txt", entry); },
       std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"a link to a folder", [&](const fs::path& entry) { fs::create_directory_symlink(temp.path(), entry); },
       std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"a device", [](const fs::path& entry) { ASSERT_EQ(::mknod(entry.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); },
       std::make_error_code(std::errc::not_supported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = temp / ("src-" + std::to_string(&c - cases.data()));
    write_test_file(source / "a.txt", "a");
    c.make(source / "special");
    // Should the copy wait on the entry after all, a writer comes after five seconds and lets it go.
    auto copied = std::async(std::launch::async, [&] { return place_tree(source, temp / "dest"); });
    if (copied.wait_for(5s) != std::future_status::ready) {
      const int unblock = ::open((source / "special").c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      ADD_FAILURE() << "the copy waited on the entry";
    }
    const auto result = copied.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "dest/special"))) << "nothing is made for it";
  }
}

}  // namespace
}  // namespace velkin
