// What the batched get and the multi-tablet get share: the count of the requests they hand to the
// write queue's flushers, with a wait for all of them, and the chain of the arenas that hold their
// replies.
//
// The arena chain. Every RPC of a get call reads its reply into an arena of its own, and the
// results point into those bytes. On success the call hands the chain's head to its first request
// (ApiCommonGet::setAllocator), and whoever holds the results frees the chain with
// apiCommonFreeArenas when done with them; a failing call frees it itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/stat_counters.h"

namespace vekt::fs {

class Arena;

// Frees every arena of the chain from `head` on; null frees nothing. Any thread.
void apiCommonFreeArenas(Arena* head);

// A new arena for a reply, alone in its chain, counted in `made`. Any thread.
Arena* NewReplyArena(StatCounter& made);

// Thread-safe.
class OutstandingWork {
 public:
  void Add();
  // The last one wakes the waiter.
  void Done();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable allDone_;
  uint64_t count_ = 0;  // Guarded by mutex_.
};

// The arenas of one call, newest first, linked through the arenas' own next link. Thread-safe.
// The chain outlives this object unless freed.
class ArenaChain {
 public:
  // Counts each arena it makes in `made`.
  explicit ArenaChain(StatCounter& made) : made_(made) {}

  Arena* NewArena();
  Arena* head();
  // Links the chain `tail` behind the last arena.
  void Append(Arena* tail);
  // The chain, for its new holder; this object then holds none.
  Arena* Release();
  void Free() { apiCommonFreeArenas(Release()); }

 private:
  StatCounter& made_;
  std::mutex mutex_;
  Arena* head_ = nullptr;  // Guarded by mutex_.
};

}  // namespace vekt::fs
