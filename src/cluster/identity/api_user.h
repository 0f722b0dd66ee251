// Taking on a caller's identity for the table and Java faces, which describe their caller through
// an object of their own. Any thread; each call concerns the calling thread only.
//
// The identity set here stays on the thread until the thread's next change: a caller that makes
// many calls sets it once. Only the threads of outside callers do so; the library's own threads
// take a user for one operation through ScopedUser.
#pragma once

#include <cstdint>

namespace vekt::fs {

class ClientIdentity;

// A caller's identity as its own face keeps it. The lists are valid until the object goes, and
// their counts only once the list has been fetched.
class ApiCommonUserInfo {
 public:
  virtual ~ApiCommonUserInfo() = default;

  virtual bool isImpersonatedUser() = 0;
  virtual uint32_t getUserID() = 0;
  virtual void setUserID(uint32_t uid) = 0;
  // Null: no groups.
  virtual const uint32_t* getGroupIDList() = 0;
  virtual uint32_t getNumGroupIDs() = 0;
  // 0, or -1 when the list cannot be stored.
  virtual int setGroupIDList(const uint32_t* gids, uint32_t count) = 0;
  virtual int setEncryptedImpersonationMsg(const uint8_t* bytes, int len) = 0;
  // Null: no message.
  virtual const uint8_t* getEncryptedImpMsg() = 0;
  virtual int getEncryptedLen() = 0;
  virtual const char* getUserName() = 0;
  virtual const char* getFullUserName() = 0;
};

// Makes the calling thread act as `user`, or as the client's default user when `user` is null, is
// not impersonated, or the client may not impersonate. 0, or -13 when the impersonation check
// refuses the uid, or when a process set up to impersonate (plain cluster) has no grant, also once
// a grant is withdrawn; the thread's user is then left as it was.
int apiCommonSetThreadUser(ClientIdentity& identity, ApiCommonUserInfo* user);

// Fills `user` with the uid, groups and impersonation message that the client would send: for
// the user's name (else its full name) when it acts for another, else for the calling thread's
// user. 0; -1 without a name; the credentials' error, EINVAL for a name that does not resolve;
// else the last setter's result.
int apiCommonGetUserInfo(ClientIdentity& identity, ApiCommonUserInfo* user);

// Hooks for a spoofed user; they keep nothing.
inline int apiCommonInitSpoofedUser(const char* /*userName*/, uint32_t /*uid*/,
                                    const char* /*groupName*/, uint32_t /*gid*/) {
  return 0;
}
inline void apiCommonCleanupSpoofedUser() {}

}  // namespace vekt::fs
