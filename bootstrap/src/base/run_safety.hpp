#pragma once
// Whether a folder or an executable is safe to start a program from for the user we run as: nobody else
// can have put it there or changed it. A client planted in a shared folder by another user must never be
// started, because it would receive the user's launch ticket.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velkin {

// The parts of a file's status that decide who controls it.
struct FileControl {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Whether `group` holds `user` and nobody else.
using LoneMemberTest = std::function<bool(gid_t group, uid_t user)>;

// Whether a sticky folder that others may write to counts as safe. In one, nobody can remove or rename
// what another user put there, so it is safe above a folder of ours; a program or the folder holding it
// must never be one, since anyone could add to it.
enum class StickyFolders : std::uint8_t { Unsafe = 0, Safe = 1 };

// Why a file with this status is not safe for `user` to run from, or nullopt when it is: the owner must be
// the user or root, nobody else may write to it, and a group may write to it only when that group holds
// the user alone (the private group of the user, as a umask of 002 leaves it). Pure.
std::optional<std::string_view> unsafe_control(const FileControl& file, uid_t user, const LoneMemberTest& lone_member,
                                               StickyFolders sticky = StickyFolders::Unsafe);

// Why a POSIX access-control list, the bytes of a file's "system.posix_acl_access" attribute, lets someone
// other than `user` write to the file: a named user, or a named group that holds others too, with write
// permission that the mask lets through. Bytes that are no such list count as unsafe. Pure.
std::optional<std::string_view> unsafe_access_list(ByteView list, uid_t user, const LoneMemberTest& lone_member);

// The system's answer from the user and group databases: the user belongs to the group (as its primary group
// or as a listed member), no other name is listed in it, and no other user has it as primary group.
// A user or group that cannot be looked up counts as "no".
bool group_holds_only(gid_t group, uid_t user);

// Why the path (symbolic links followed) is not safe for our effective user to run from, or nullopt when
// it is: its status by unsafe_control, and its access-control list, where the file system has them, by
// unsafe_access_list. A path whose status or list cannot be read is not safe.
std::optional<std::string> unsafe_to_run_from(const std::filesystem::path& path,
                                              StickyFolders sticky = StickyFolders::Unsafe);

// The same for an open file (O_PATH is enough), so that what is checked is what is then used.
std::optional<std::string> unsafe_to_run(int fd);

}  // namespace velkin
