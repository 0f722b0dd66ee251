/*
 * Passes a lock between operations without clearing held_ in between, so a newcomer cannot slip in
 * during a hand-over. Lists change under mutex_, while callbacks run after it is dropped, since a
 * resumed operation may call the lock again at once. The lists are stacks linked through `next`.
 */
#include "table/scan/scan_lock.h"

#include <utility>

#include "base/check.h"

namespace vekt::fs {
namespace {

// The callbacks are the completions of awaiting operations, which never resume inside the call.
void Resume(WaiterWA* waiter) { waiter->cb(waiter->cbarg, 0); }

void Push(WaiterWA** list, WaiterWA* waiter, CallbackFunc* cb, void* arg) {
  waiter->cb = cb;
  waiter->cbarg = arg;
  waiter->next = std::exchange(*list, waiter);
}

}  // namespace

void ScanLock::Acquire(WaiterWA* waiter, CallbackFunc* cb, void* arg) {
  {
    const std::lock_guard lock(mutex_);
    if (held_) return Push(&waiters_, waiter, cb, arg);
    held_ = true;
  }
  cb(arg, 0);
}

WaiterWA* ScanLock::HandOffLocked() {
  VEKT_CHECK(held_);
  WaiterWA* const next = waiters_;
  if (next == nullptr) {
    held_ = false;
  } else {
    waiters_ = std::exchange(next->next, nullptr);
  }
  return next;
}

void ScanLock::Release() {
  WaiterWA* next = nullptr;
  {
    const std::lock_guard lock(mutex_);
    next = HandOffLocked();
  }
  if (next != nullptr) Resume(next);
}

void ScanLock::ParkAndRelease(WaiterWA** list, WaiterWA* waiter, CallbackFunc* cb, void* arg) {
  WaiterWA* next = nullptr;
  {
    const std::lock_guard lock(mutex_);
    Push(list, waiter, cb, arg);
    next = HandOffLocked();
  }
  if (next != nullptr) Resume(next);
}

void ScanLock::ReleaseAndWake(WaiterWA** list) {
  WaiterWA* next = nullptr;
  WaiterWA* waiter = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // Detaching the whole list here means that a waiter parked again by its callback lands on a
    // fresh list and is not resumed twice by the loop below.
    waiter = std::exchange(*list, nullptr);
    next = HandOffLocked();
  }
  if (next != nullptr) Resume(next);
  while (waiter != nullptr) {
    // The resumed operation may park the same waiter again at once.
    WaiterWA* const after = std::exchange(waiter->next, nullptr);
    Resume(waiter);
    waiter = after;
  }
}

}  // namespace vekt::fs
