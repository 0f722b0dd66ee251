/*
 * Counts the requests of a get call that are still under way and keeps its reply arenas in a
 * singly linked list. A caller pairs one Add with one Done per request and then blocks in Wait.
 * The count and the list head have separate mutexes.
 */
#include "table/ops/get_calls.h"

#include <utility>

#include "base/arena.h"
#include "cluster/call/client_stats.h"
#include "trace/trace.h"

namespace vekt::fs {

void apiCommonFreeArenas(Arena* head) {
  while (head != nullptr) {
    VEKT_TRACE(ApiCommon, Debug, "-- FreeArenas -- delete addr: %p", static_cast<void*>(head));
    // The link lives inside the arena, so it is read before the delete.
    Arena* next = head->getNext();
    delete head;
    ++ClientCounters().aafree;
    head = next;
  }
}

void OutstandingWork::Add() {
  const std::lock_guard lock(mutex_);
  ++count_;
}

void OutstandingWork::Done() {
  const std::lock_guard lock(mutex_);
  // Notified under the lock, so the waiter cannot return and destroy this object before notify_all
  // is done.
  if (--count_ == 0) allDone_.notify_all();
}

void OutstandingWork::Wait() {
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [this] { return count_ == 0; });
}

Arena* NewReplyArena(StatCounter& made) {
  auto* arena = new Arena(ArenaDbg::TagMisc, Arena::Blocks::kRecycled);
  VEKT_TRACE(ApiCommon, Debug, "getNewArena addr: %p", static_cast<void*>(arena));
  ++made;
  return arena;
}

Arena* ArenaChain::NewArena() {
  Arena* const arena = NewReplyArena(made_);
  const std::lock_guard lock(mutex_);
  arena->setNext(head_);
  head_ = arena;
  return arena;
}

Arena* ArenaChain::head() {
  const std::lock_guard lock(mutex_);
  return head_;
}

void ArenaChain::Append(Arena* tail) {
  const std::lock_guard lock(mutex_);
  if (head_ == nullptr) {
    head_ = tail;
    return;
  }
  Arena* last = head_;
  while (last->getNext() != nullptr) last = last->getNext();
  last->setNext(tail);
}

Arena* ArenaChain::Release() {
  const std::lock_guard lock(mutex_);
  return std::exchange(head_, nullptr);
}

}  // namespace vekt::fs
