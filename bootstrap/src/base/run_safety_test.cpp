#include "base/run_safety.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

constexpr uid_t user = 1000;
constexpr gid_t private_group = 1000;
constexpr gid_t shared_group = 100;

bool only_private_group_is_lone(gid_t group, uid_t member) { return group == private_group && member == user; }

TEST(RunSafety, OwnerAndWriteBits) {
  struct Case {
    std::string name;
    FileControl file;
    std::optional<std::string_view> why;
  };
  const std::vector<Case> cases{
      {"ours, umask 022", {user, private_group, S_IFDIR | 0755}, std::nullopt},
      {"ours, umask 002 with a private group", {user, private_group, S_IFREG | 0775}, std::nullopt},
      {"root's, read-only to us", {0, 0, S_IFDIR | 0755}, std::nullopt},
      {"another user's", {1001, private_group, S_IFREG | 0755}, "it belongs to another user"},
      {"another user's, even read-only", {65534, 65534, S_IFDIR | 0500}, "it belongs to another user"},
      {"ours but world-writable", {user, private_group, S_IFDIR | 0777}, "every user can write to it"},
      {"a sticky shared folder", {0, 0, S_IFDIR | 01777}, "every user can write to it"},
      {"ours, writable by a shared group", {user, shared_group, S_IFDIR | 0775}, "other users of its group can write to it"},
      {"root's, writable by a shared group", {0, shared_group, S_IFREG | 0770}, "other users of its group can write to it"},
      {"a shared group that cannot write", {user, shared_group, S_IFREG | 0755}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafe_control(c.file, user, only_private_group_is_lone), c.why) << c.name;
}

// The facts used here hold on every Debian system (base-passwd): root is alone in group root; "nogroup"
// (65534) is the primary group of both "nobody" and "sync"; "users" (100) lists nobody by default.
TEST(RunSafety, GroupDatabase) {
  EXPECT_TRUE(group_holds_only(0, 0));
  EXPECT_FALSE(group_holds_only(65534, 65534));  // sync shares it
  EXPECT_FALSE(group_holds_only(65534, 0));       // root is not in it
  EXPECT_FALSE(group_holds_only(100, 0));
  EXPECT_FALSE(group_holds_only(0, 4242424));     // no such user
  EXPECT_FALSE(group_holds_only(4242424, 0));     // no such group
}

TEST(RunSafety, PathsOnDisk) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files away, which needs root";
  testing::TempFolder temp;
  const auto file = temp / "client";
  testing::write_test_file(file, "x");
  std::filesystem::permissions(file, std::filesystem::perms(0775));
  EXPECT_EQ(unsafe_to_run_from(file), std::nullopt);
  EXPECT_EQ(unsafe_to_run_from(temp.path()), std::nullopt);

  ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
  EXPECT_EQ(unsafe_to_run_from(file), "it belongs to another user");
  ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);
  EXPECT_EQ(unsafe_to_run_from(file), "other users of its group can write to it");
  std::filesystem::permissions(file, std::filesystem::perms(0757));
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(unsafe_to_run_from(file), "every user can write to it");

  // A link is judged by what it leads to.
  std::filesystem::create_symlink(file, temp / "link");
  EXPECT_EQ(unsafe_to_run_from(temp / "link"), "every user can write to it");
  EXPECT_EQ(unsafe_to_run_from(temp / "missing"),
            "its owner cannot be read: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velkin
