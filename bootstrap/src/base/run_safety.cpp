#include "base/run_safety.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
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

constexpr const char* access_list_attribute = "system.posix_acl_access";

// The file's access-control list through `read` (getxattr's contract); nullopt when it has none, or its
// file system keeps none; an error number when it cannot be read.
std::expected<std::optional<Bytes>, int> read_access_list(
    const std::function<ssize_t(void* buffer, std::size_t size)>& read) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
      return std::unexpected(errno);
    }
    Bytes list(static_cast<std::size_t>(size));
    const ssize_t got = read(list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<std::size_t>(got));
      return list;
    }
    if (errno != ERANGE) return std::unexpected(errno);  // ERANGE: it grew meanwhile, ask again
  }
  return std::unexpected(ERANGE);
}

std::optional<std::string> unsafe_status(const struct stat& info, StickyFolders sticky,
                                         const std::function<ssize_t(void* buffer, std::size_t size)>& read_list) {
  const uid_t user = ::geteuid();
  if (const auto why = unsafe_control({info.st_uid, info.st_gid, info.st_mode}, user, group_holds_only, sticky)) {
    return std::string(*why);
  }
  if (sticky == StickyFolders::Safe && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return std::nullopt;
  const auto list = read_access_list(read_list);
  if (!list) return fmt::format("its access-control list cannot be read: {}", os_error_text(list.error()));
  if (!*list) return std::nullopt;
  if (const auto why = unsafe_access_list(**list, user, group_holds_only)) return std::string(*why);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> unsafe_control(const FileControl& file, uid_t user, const LoneMemberTest& lone_member,
                                               StickyFolders sticky) {
  if (file.owner != user && file.owner != 0) return "it belongs to another user";
  if (sticky == StickyFolders::Safe && S_ISDIR(file.mode) && (file.mode & S_ISVTX) != 0) return std::nullopt;
  if ((file.mode & S_IWOTH) != 0) return "every user can write to it";
  if ((file.mode & S_IWGRP) != 0 && !lone_member(file.group, user)) return "other users of its group can write to it";
  return std::nullopt;
}

std::optional<std::string_view> unsafe_access_list(ByteView list, uid_t user, const LoneMemberTest& lone_member) {
  // The attribute's form (linux/posix_acl_xattr.h): a 32-bit version, 2, then entries of a 16-bit tag, a
  // 16-bit permission set and a 32-bit id, all little-endian.
  constexpr std::uint32_t version = 2;
  constexpr std::uint16_t named_user = 0x02, named_group = 0x08, mask = 0x10;
  constexpr std::uint16_t write = 0x02;
  const auto number = [&](std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | list[at + static_cast<std::size_t>(i)];
    return value;
  };
  if (list.size() < 4 || (list.size() - 4) % 8 != 0 || number(0, 4) != version) {
    return "its access-control list cannot be read";
  }
  // Named entries write only as far as the mask lets them; without a mask (a list of the base entries
  // alone) there is nothing to narrow.
  bool mask_lets_write = true;
  for (std::size_t at = 4; at < list.size(); at += 8) {
    if (number(at, 2) == mask) mask_lets_write = (number(at + 2, 2) & write) != 0;
  }
  if (!mask_lets_write) return std::nullopt;
  for (std::size_t at = 4; at < list.size(); at += 8) {
    const auto tag = static_cast<std::uint16_t>(number(at, 2));
    const bool writes = (number(at + 2, 2) & write) != 0;
    const std::uint32_t id = number(at + 4, 4);
    if (writes && tag == named_user && id != user) return "its access-control list lets another user write to it";
    if (writes && tag == named_group && !lone_member(id, user)) {
      return "its access-control list lets a group with other users write to it";
    }
  }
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

std::optional<std::string> unsafe_to_run_from(const std::filesystem::path& path, StickyFolders sticky) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fmt::format("its owner cannot be read: {}", os_error_text(errno));
  }
  return unsafe_status(info, sticky, [&](void* buffer, std::size_t size) {
    return ::getxattr(path.c_str(), access_list_attribute, buffer, size);
  });
}

std::optional<std::string> unsafe_to_run(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fmt::format("its owner cannot be read: {}", os_error_text(errno));
  // A file opened with O_PATH has no attributes of its own to read; its name in /proc leads to the same file.
  const std::string by_name = fmt::format("/proc/self/fd/{}", fd);
  return unsafe_status(info, StickyFolders::Unsafe, [&](void* buffer, std::size_t size) {
    const ssize_t got = ::fgetxattr(fd, access_list_attribute, buffer, size);
    return got < 0 && errno == EBADF ? ::getxattr(by_name.c_str(), access_list_attribute, buffer, size) : got;
  });
}

}  // namespace velkin
