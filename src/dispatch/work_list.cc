/*
 * Keeps timed items sorted by due time, starting an insertion from a remembered item where that is
 * possible.
 */
#include "dispatch/work_list.h"

#include <algorithm>
#include <utility>

namespace vekt::fs {

void TimedList::Insert(GlobalDispatchWA* item, uint64_t now) {
  // Saturates: a delay greater than UINT64_MAX - now gives UINT64_MAX instead of wrapping round to
  // an early time.
  const uint64_t due = now + std::min(item->dispatchAfter, UINT64_MAX - now);
  item->dispatchTime = due;
  if (items_.empty() || items_.tail->dispatchTime <= due) {
    items_.Append({item, item});
    return;
  }
  const bool fromHint = hint_ != nullptr && hint_->dispatchTime <= due;
  // The walk needs no null check, because the tail is due later than this item.
  GlobalDispatchWA** link = fromHint ? &hint_->next : &items_.head;
  while ((*link)->dispatchTime <= due) link = &(*link)->next;
  item->next = *link;
  *link = item;
  hint_ = item;
}

WorkList TimedList::TakeDue(uint64_t now) {
  // The hint must not point to an item that is detached below.
  if (hint_ != nullptr && hint_->dispatchTime < now) hint_ = nullptr;
  WorkList due;
  while (!empty() && firstDue() < now) {
    GlobalDispatchWA* item = items_.PopFront();
    due.Append({item, item});
  }
  return due;
}

}  // namespace vekt::fs
