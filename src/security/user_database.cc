/*
 * Answers name and id queries through the reentrant passwd and group calls, with one template that
 * grows the buffer and picks out the wanted field.
 */
#include "security/user_database.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace vekt::fs {
namespace {

constexpr size_t kFirstBufferSize = 1024;
constexpr size_t kLastBufferSize = 8 << 20;  // A group's entry lists all its members.

template <typename Result, typename Query, typename Entry, typename Field>
std::optional<Result> LookUp(int (*function)(Query, Entry*, char*, size_t, Entry**), Query query,
                             Field Entry::*field) {
  // Tries 1024, 2048 and so on up to 8388608 bytes, the last included, then gives up.
  for (size_t size = kFirstBufferSize; size <= kLastBufferSize; size *= 2) {
    std::vector<char> buffer(size);
    Entry entry;
    Entry* found = nullptr;
    const int err = function(query, &entry, buffer.data(), size, &found);
    // The entry's strings point into `buffer`, so the result must be copied out before the buffer
    // goes.
    if (err == 0 && found != nullptr) return Result(entry.*field);
    // Only ERANGE means the buffer was too small; an unknown entry (0 with a null `found`) also
    // stops here.
    if (err != ERANGE) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> UserDatabase::GetUserId(const std::string& name) {
  return LookUp<uint32_t>(getpwnam_r, name.c_str(), &passwd::pw_uid);
}

std::optional<uint32_t> UserDatabase::GetGroupId(const std::string& name) {
  return LookUp<uint32_t>(getgrnam_r, name.c_str(), &group::gr_gid);
}

std::optional<std::string> UserDatabase::GetUsername(uint32_t uid) {
  return LookUp<std::string>(getpwuid_r, uid, &passwd::pw_name);
}

std::optional<std::string> UserDatabase::GetGroupname(uint32_t gid) {
  return LookUp<std::string>(getgrgid_r, gid, &group::gr_name);
}

}  // namespace vekt::fs
