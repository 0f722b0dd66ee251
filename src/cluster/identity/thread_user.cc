#include "cluster/identity/thread_user.h"

#include <utility>

#include "base/thread_kept.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct ThreadRecord {
  // The thread's user while `acting`. Its storage stays when the user goes, for the next one: a
  // thread that acts for a user in each of its operations and for none between them allocates
  // only for its first, and moves nothing from one to the next.
  UserInfo user;
  bool acting = false;
  // Storage for the copy of the user that a scope which sets none gives back at its end.
  CapturedUser savedSpare;
};

// Exit handlers and later thread-local destructors may still make calls, for instance to flush a
// file, after this thread's record is gone. They start without a user.
ThreadRecord& Record() { return ThreadKept<ThreadRecord>::Lasting(); }

}  // namespace

UserInfo* ThreadUser::Get() {
  ThreadRecord& record = Record();
  return record.acting ? &record.user : nullptr;
}

CapturedUser ThreadUser::Capture() {
  const ThreadRecord& record = Record();
  return record.acting ? CapturedUser(record.user) : std::nullopt;
}

void ThreadUser::Set(uint32_t uid, std::span<const uint32_t> gids, uint32_t egid,
                     std::string_view impersonationMsg, uint32_t clientIp) {
  ThreadRecord& record = Record();
  UserInfo* const user = &record.user;
  // A new user starts without the last one's name.
  if (!record.acting || user->uid != uid) user->name.reset();
  record.acting = true;
  user->uid = uid;
  user->egid = egid;
  user->gids.assign(gids.begin(), gids.end());
  user->clientIp = clientIp;
  if (impersonationMsg.empty()) {
    user->impersonationMsg.reset();
  } else {
    user->impersonationMsg = impersonationMsg;
  }
  VEKT_TRACE(Client, Debug, "SetThreadLocalUserInfo: set user ID to %lld in thread memory at %p",
             uid, user);
}

void ThreadUser::Clear() { Record().acting = false; }

ScopedUser::ScopedUser() {
  ThreadRecord& record = Record();
  if (!record.acting) return;
  if (record.savedSpare) {
    saved_ = std::move(record.savedSpare);
    record.savedSpare.reset();
    *saved_ = record.user;
  } else {
    saved_ = record.user;
  }
}

ScopedUser::ScopedUser(CapturedUser user) {
  ThreadRecord& record = Record();
  if (record.acting) saved_.emplace(std::move(record.user));
  record.acting = user.has_value();
  if (user) record.user = std::move(*user);
}

ScopedUser::~ScopedUser() {
  ThreadRecord& record = Record();
  if (!saved_) {
    record.acting = false;
    return;
  }
  // The scope's user leaves its storage for the next scope's copy.
  std::swap(record.user, *saved_);
  record.acting = true;
  if (!record.savedSpare) record.savedSpare = std::move(saved_);
}

}  // namespace vekt::fs
