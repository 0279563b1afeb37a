#include "base/run_safety.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"

namespace velkin {
namespace {

// Buffer size for the reentrant database calls; grown on ERANGE.
constexpr std::size_t initial_record_size = 4096;

struct UserRecord {
  std::string name;
  gid_t primary_group = 0;
};

std::optional<UserRecord> look_up_user(uid_t user) {
  std::vector<char> buffer(initial_record_size);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return UserRecord{record.pw_name, record.pw_gid};
  }
}

std::optional<uid_t> uid_of(const char* name) {
  std::vector<char> buffer(initial_record_size);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return record.pw_uid;
  }
}

// The names listed as members of the group; nullopt when the group cannot be looked up.
std::optional<std::vector<std::string>> group_members(gid_t group) {
  std::vector<char> buffer(initial_record_size);
  for (;;) {
    struct group record {};
    struct group* found = nullptr;
    const int error = ::getgrgid_r(group, &record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    std::vector<std::string> members;
    for (char** member = record.gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
    return members;
  }
}

// Whether some user other than `user` has `group` as primary group. The enumeration keeps its position in
// the C library, so one walk at a time; an enumeration that fails half-way counts as "yes".
bool another_user_has_primary_group(gid_t group, uid_t user) {
  static std::mutex walking;
  const std::scoped_lock lock(walking);
  ::setpwent();
  std::vector<char> buffer(initial_record_size);
  bool found_other = false;
  for (;;) {
    passwd record{};
    passwd* entry = nullptr;
    const int error = ::getpwent_r(&record, buffer.data(), buffer.size(), &entry);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && entry == nullptr)) break;
    if (error != 0) {
      found_other = true;
      break;
    }
    if (entry->pw_gid == group && entry->pw_uid != user) {
      found_other = true;
      break;
    }
  }
  ::endpwent();
  return found_other;
}

}  // namespace

std::optional<std::string_view> unsafe_control(const FileControl& file, uid_t user, const LoneMemberTest& lone_member) {
  if (file.owner != user && file.owner != 0) return "it belongs to another user";
  if ((file.mode & S_IWOTH) != 0) return "every user can write to it";
  if ((file.mode & S_IWGRP) != 0 && !lone_member(file.group, user)) return "other users of its group can write to it";
  return std::nullopt;
}

bool group_holds_only(gid_t group, uid_t user) {
  const auto record = look_up_user(user);
  const auto members = group_members(group);
  if (!record || !members) return false;
  bool user_belongs = record->primary_group == group;
  for (const auto& name : *members) {
    // Another name for the same user id is still the user.
    if (name != record->name && uid_of(name.c_str()) != user) return false;
    user_belongs = true;
  }
  return user_belongs && !another_user_has_primary_group(group, user);
}

std::optional<std::string> unsafe_to_run_from(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fmt::format("its owner cannot be read: {}", os_error_text(errno));
  }
  const auto why = unsafe_control({info.st_uid, info.st_gid, info.st_mode}, ::geteuid(), group_holds_only);
  if (!why) return std::nullopt;
  return std::string(*why);
}

}  // namespace velkin
