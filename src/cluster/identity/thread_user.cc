#include "cluster/identity/thread_user.h"

#include <utility>

#include "base/thread_kept.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct ThreadRecord {
  CapturedUser user;
  // The storage of the last user that went, for the next one: a thread that acts for a user in
  // each of its operations and for none between them allocates only for its first.
  UserInfo spare;
  // Storage for the copy of the user that a scope which sets none gives back at its end.
  CapturedUser savedSpare;
};

// Exit handlers and later thread-local destructors may still make calls, for instance to flush a
// file, after this thread's record is gone. They start without a user.
ThreadRecord& Record() { return ThreadKept<ThreadRecord>::Lasting(); }

CapturedUser& CurrentUser() { return Record().user; }

// Leaves the thread without a user, its storage kept.
void Drop(ThreadRecord& record) {
  if (!record.user) return;
  record.spare = std::move(*record.user);
  record.user.reset();
}

}  // namespace

UserInfo* ThreadUser::Get() {
  CapturedUser& user = CurrentUser();
  return user ? &*user : nullptr;
}

CapturedUser ThreadUser::Capture() { return CurrentUser(); }

void ThreadUser::Set(uint32_t uid, std::span<const uint32_t> gids, uint32_t egid,
                     std::string_view impersonationMsg, uint32_t clientIp) {
  ThreadRecord& record = Record();
  CapturedUser& current = record.user;
  UserInfo* user = current ? &*current : nullptr;
  if (user == nullptr) {
    // As a new record would be, with the storage of the last.
    user = &current.emplace(std::move(record.spare));
    user->name.reset();
  } else if (user->uid != uid) {
    user->name.reset();
  }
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

void ThreadUser::Clear() { Drop(Record()); }

ScopedUser::ScopedUser() {
  ThreadRecord& record = Record();
  if (!record.user) return;
  if (record.savedSpare) {
    saved_ = std::move(record.savedSpare);
    record.savedSpare.reset();
    *saved_ = *record.user;
  } else {
    saved_ = record.user;
  }
}

ScopedUser::ScopedUser(CapturedUser user) : saved_(std::exchange(CurrentUser(), std::move(user))) {}

ScopedUser::~ScopedUser() {
  ThreadRecord& record = Record();
  if (!saved_) {
    Drop(record);
    return;
  }
  if (!record.user) {
    record.user = std::move(saved_);
    return;
  }
  // The scope's user leaves its storage for the next scope's copy.
  std::swap(*record.user, *saved_);
  if (!record.savedSpare) record.savedSpare = std::move(saved_);
}

}  // namespace vekt::fs
