#include "base/run_safety.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/process.hpp"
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

// A folder that is sticky counts as safe only where the caller says so (above a folder of ours), and
// then whatever its write bits; never a folder holding a program.
TEST(RunSafety, StickyFoldersAreSafeOnlyWhereAsked) {
  const FileControl shared_sticky{0, 0, S_IFDIR | 01777};
  EXPECT_EQ(unsafe_control(shared_sticky, user, only_private_group_is_lone), "every user can write to it");
  EXPECT_EQ(unsafe_control(shared_sticky, user, only_private_group_is_lone, StickyFolders::Safe), std::nullopt);
  EXPECT_EQ(unsafe_control({0, 0, S_IFDIR | 0777}, user, only_private_group_is_lone, StickyFolders::Safe),
            "every user can write to it");
  EXPECT_EQ(unsafe_control({1001, 0, S_IFDIR | 01777}, user, only_private_group_is_lone, StickyFolders::Safe),
            "it belongs to another user");
  // The bit means nothing on a file.
  EXPECT_EQ(unsafe_control({user, 0, S_IFREG | 01777}, user, only_private_group_is_lone, StickyFolders::Safe),
            "every user can write to it");
}

// The bytes of a "system.posix_acl_access" attribute: version 2, then tag, permissions and id per entry.
Bytes access_list(std::vector<std::array<std::uint32_t, 3>> entries, std::uint32_t version = 2) {
  Bytes out;
  const auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(version, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}

TEST(RunSafety, AccessListsThatLetOthersWrite) {
  constexpr std::uint32_t user_obj = 0x01, named_user = 0x02, group_obj = 0x04, named_group = 0x08, mask = 0x10,
                          other = 0x20, undefined = 0xFFFFFFFF;
  const std::array<std::uint32_t, 3> owner{user_obj, 7, undefined}, group{group_obj, 5, undefined},
      others{other, 5, undefined};
  struct Case {
    std::string name;
    Bytes list;
    std::optional<std::string_view> why;
  };
  const std::vector<Case> cases{
      {"the base entries alone", access_list({owner, group, others}), std::nullopt},
      {"another user may read", access_list({owner, {named_user, 5, 1001}, group, {mask, 7, undefined}, others}),
       std::nullopt},
      {"another user may write", access_list({owner, {named_user, 7, 1001}, group, {mask, 7, undefined}, others}),
       "its access-control list lets another user write to it"},
      {"the mask takes the write away", access_list({owner, {named_user, 7, 1001}, group, {mask, 5, undefined}, others}),
       std::nullopt},
      {"a named entry for the user", access_list({owner, {named_user, 7, user}, group, {mask, 7, undefined}, others}),
       std::nullopt},
      {"a shared group may write", access_list({owner, group, {named_group, 6, shared_group}, {mask, 7, undefined}, others}),
       "its access-control list lets a group with other users write to it"},
      {"the user's private group may write",
       access_list({owner, group, {named_group, 6, private_group}, {mask, 7, undefined}, others}), std::nullopt},
      {"another version", access_list({owner, group, others}, 1), "its access-control list cannot be read"},
      {"cut short", Bytes{2, 0, 0, 0, 1, 0}, "its access-control list cannot be read"},
      {"empty", Bytes{}, "its access-control list cannot be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsafe_access_list(c.list, user, only_private_group_is_lone), c.why) << c.name;
  }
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

// A user given write access through an access-control list shows only as group write (0775) in the mode;
// the list itself is read, by path and through an open file. setfacl names a user id that need not exist.
TEST(RunSafety, AccessListsOnDisk) {
  ASSERT_EQ(::geteuid(), 0u);
  testing::TempFolder temp;
  const auto file = temp / "client";
  testing::write_test_file(file, "x");
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  const UniqueFd opened(::open(file.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened);
  EXPECT_EQ(unsafe_to_run(opened.get()), std::nullopt);

  const auto set = testing::run_process({"setfacl", "-m", "u:4242:rwx", file.string()});
  if (set.status != 0) GTEST_SKIP() << "no access-control lists here: " << set.err;
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0775));
  EXPECT_EQ(unsafe_to_run_from(file), "its access-control list lets another user write to it");
  EXPECT_EQ(unsafe_to_run(opened.get()), "its access-control list lets another user write to it");
  // Read access alone is no control.
  ASSERT_EQ(testing::run_process({"setfacl", "-m", "u:4242:r-x", file.string()}).status, 0);
  EXPECT_EQ(unsafe_to_run_from(file), std::nullopt);

  // A sticky folder that a list lets others write to is still sticky.
  ASSERT_EQ(testing::run_process({"setfacl", "-m", "u:4242:rwx", temp.path().string()}).status, 0);
  EXPECT_EQ(unsafe_to_run_from(temp.path()), "its access-control list lets another user write to it");
  std::filesystem::permissions(temp.path(), std::filesystem::perms::sticky_bit, std::filesystem::perm_options::add);
  EXPECT_EQ(unsafe_to_run_from(temp.path(), StickyFolders::Safe), std::nullopt);
}

}  // namespace
}  // namespace velkin
