#pragma once
// Whether a folder or an executable is safe to start a program from for the user we run as: nobody else
// can have put it there or changed it. A client planted in a shared folder by another user must never be
// started, because it would receive the user's launch ticket.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkin {

// The parts of a file's status that decide who controls it.
struct FileControl {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// Whether `group` holds `user` and nobody else.
using LoneMemberTest = std::function<bool(gid_t group, uid_t user)>;

// Why a file with this status is not safe for `user` to run from, or nullopt when it is: the owner must be
// the user or root, nobody else may write to it, and a group may write to it only when that group holds
// the user alone (the private group of the user, as a umask of 002 leaves it). Pure.
std::optional<std::string_view> unsafe_control(const FileControl& file, uid_t user, const LoneMemberTest& lone_member);

// The system's answer from the user and group databases: the user belongs to the group (as its primary group
// or as a listed member), no other name is listed in it, and no other user has it as primary group.
// A user or group that cannot be looked up counts as "no".
bool group_holds_only(gid_t group, uid_t user);

// Why the path (symbolic links followed) is not safe for our effective user to run from, or nullopt when
// it is; a path whose status cannot be read is not safe.
std::optional<std::string> unsafe_to_run_from(const std::filesystem::path& path);

}  // namespace velkin
