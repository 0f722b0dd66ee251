/*
 * Runs a stream's subscription changes one after another. A new item goes straight to the write
 * queue when the consumer is asynchronous and the stream idle, and is otherwise linked at the
 * tail. DoWork processes an item outside the listener lock, then passes it to FreeWorkItem, which
 * moves the queue on and deletes the item. A running item is still the head in synchronous mode
 * but off the list in asynchronous mode, and the list handling rests on that difference.
 */
#include "stream/consumer/subscription/work_queue.h"

#include "file/writeback/write_queue.h"
#include "proto/common.pb.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

SubscrWorkItem::~SubscrWorkItem() { FreeTopicList(); }

// Safe to repeat, as the pointer is nulled: FreeWorkItem calls it and the destructor then finds
// nothing left.
void SubscrWorkItem::FreeTopicList() {
  if (topicList_ == nullptr) return;
  for (ListenerTopicEntry* topic : *topicList_) topic->ReleaseTopic();
  delete topicList_;
  topicList_ = nullptr;
}

void SubscrWorkItem::DoSubscrWork(JNIEnv_* env, void* arg, int) {
  (void)static_cast<SubscrWorkItem*>(arg)->DoWork(env);
}

// Unless it returns EINTR, the item has been deleted by the time this returns, and the caller must
// not touch it again.
int SubscrWorkItem::DoWork(JNIEnv_* env) {
  ListenerImpl* listener = listener_;
  bool closed = false;
  {
    std::lock_guard lock(listener->listenerMtx_);
    closed = listener->closed_;
    if (!listener->asyncSubscriptionCallbackEnabled_ && listener->CheckAndResetWakeup() != 0) {
      // The poll was woken: stop here and leave this item at the head of its queue, so that a
      // change is never lost to a wakeup.
      parentQ_->workInProgress_ = false;
      listener->listenerGrpCV_.notify_all();
      return EINTR;
    }
  }
  int result = 0;
  if (closed && type_ != UNSUBSCRIBE_TOPICS) {
    result = EINVAL;
  } else {
    bool update = true;
    if (type_ != PROCESS_UPDATE) {
      // A failed request skips the update step, but the item is still finished and freed, and the
      // result stays 0.
      if (const int err = listener->ProcessSubscriptionRequest(this, env); err != 0) {
        VEKT_TRACE(StreamsListener, Debug, "Got an err %d from ProcessSubscriptionRequest", err);
        update = false;
      }
    }
    if (update) listener->ProcessUpdateWorkItems(this, env);
  }
  // Threads waiting for the discovery are released whatever its outcome, including on a closed
  // consumer. This comes before FreeWorkItem because it reads the item.
  if (listener->asyncSubscriptionCallbackEnabled_ && type_ == FULL_DISCOVERY) {
    std::lock_guard lock(listener->listenerMtx_);
    listener->subscribePending_ = false;
    listener->waitForSubscribeCv_.notify_all();
  }
  parentQ_->FreeWorkItem(this, false);
  return result;
}

SubscrWorkQueue::SubscrWorkQueue(ListenerImpl* listener, StringRef streamName, const FidMsg& fid)
    : listener_(listener),
      streamName_(streamName.data(), streamName.size()),
      fid_(fid.SerializeAsString()) {}

SubscrWorkQueue::~SubscrWorkQueue() {
  VEKT_TRACE(StreamsListener, Debug, "deleting subsc Q for %s", Printable(streamName_));
}

size_t SubscrWorkQueue::size() const {
  size_t n = 0;
  for (SubscrWorkItem* wi = head_; wi != nullptr; wi = wi->next_) ++n;
  return n;
}

bool SubscrWorkQueue::HasWaiting(SubscriptionWorkItemType type) const {
  // In synchronous mode the head of a queue being run has started.
  const SubscrWorkItem* wi = head_;
  // Example: a lone FULL_DISCOVERY that is already running does not count as waiting, so the
  // answer for that type is false.
  if (wi != nullptr && workInProgress_ && !listener_->asyncSubscriptionCallbackEnabled_) {
    wi = wi->next_;
  }
  for (; wi != nullptr; wi = wi->next_) {
    if (wi->type_ == type) return true;
  }
  return false;
}

void SubscrWorkQueue::Append(SubscrWorkItem* wi) {
  wi->next_ = nullptr;
  wi->prev_ = tail_;
  if (tail_ == nullptr) {
    head_ = wi;
  } else {
    tail_->next_ = wi;
  }
  tail_ = wi;
}

void SubscrWorkQueue::AddWorkItem(SubscrWorkItem* wi) {
  // Counts queued and running items alike; FreeWorkItem and FreeWaitingItems count them down.
  ++listener_->nSubscrWorkItems_;
  wi->parentQ_ = this;
  wi->listener_ = listener_;
  if (listener_->asyncSubscriptionCallbackEnabled_ && !workInProgress_ && !listener_->leaveHeld_) {
    VEKT_TRACE(StreamsListener, Debug, "ScheduleWorkItem: wi %p", static_cast<void*>(wi));
    ScheduleWorkItem(wi);
    return;
  }
  VEKT_TRACE(StreamsListener, Debug, "Listener %p Adding work item %p to queue, count %d",
             static_cast<void*>(listener_), static_cast<void*>(wi), listener_->nSubscrWorkItems_);
  Append(wi);
}

void SubscrWorkQueue::ScheduleWorkItem(SubscrWorkItem* wi) {
  workInProgress_ = true;
  // The flusher may pick the item up at once, but DoWork first needs the listener lock held here,
  // so `rbuf_` is set before FreeWorkItem reads it.
  wi->rbuf_ = ConsumerWriteQueue().ScheduleAsyncRequest(&SubscrWorkItem::DoSubscrWork, wi);
}

// The consumer's item count is left alone, since each item is replaced by one copy. Nothing is
// started on the destination; that is left to StartWaiting or to the end of its running item.
void SubscrWorkQueue::MoveWorkItems(SubscrWorkQueue* destWorkQ) {
  SubscrWorkItem* wi = head_;
  while (wi != nullptr) {
    SubscrWorkItem* next = wi->next_;
    auto* moved = new SubscrWorkItem(wi->type_, wi->topicList_, wi->listener_);
    moved->parentQ_ = destWorkQ;
    // The copy now owns the list; without this the delete below would release the topics under it.
    wi->topicList_ = nullptr;
    VEKT_TRACE(StreamsListener, Debug,
               "MoveWorkItems: dest workitem %p type %d topiclist %p parentq %p listener %p",
               static_cast<void*>(moved), static_cast<int>(moved->type_),
               static_cast<void*>(moved->topicList_), static_cast<void*>(moved->parentQ_),
               static_cast<void*>(moved->listener_));
    destWorkQ->Append(moved);
    VEKT_TRACE(StreamsListener, Debug,
               "MoveWorkItems: srcWi copied and now being deleted %p nextwi %p",
               static_cast<void*>(wi), static_cast<void*>(next));
    delete wi;
    wi = next;
  }
  head_ = tail_ = nullptr;
}

SubscrWorkItem* SubscrWorkQueue::DeleteThisWIAndActivateNextWI() {
  workInProgress_ = false;
  // The flag above is cleared even when nothing more may start, because DeleteWorkQueue waits for
  // exactly that.
  if (deleting_ || head_ == nullptr) return nullptr;
  if (listener_->asyncSubscriptionCallbackEnabled_ && listener_->leaveHeld_) return nullptr;
  SubscrWorkItem* wi = head_;
  head_ = wi->next_;
  if (head_ == nullptr) {
    tail_ = nullptr;
  } else {
    head_->prev_ = nullptr;
  }
  wi->next_ = wi->prev_ = nullptr;
  // Example: R runs asynchronously while A and B wait. When R ends, A is unlinked and scheduled,
  // and B becomes the head.
  if (listener_->asyncSubscriptionCallbackEnabled_) {
    VEKT_TRACE(StreamsListener, Debug, "ScheduleWorkItem: wi %p", static_cast<void*>(wi));
    ScheduleWorkItem(wi);
  }
  return wi;
}

// For asynchronous consumers: in synchronous mode this would unlink the head without running it.
void SubscrWorkQueue::StartWaiting() {
  if (!workInProgress_) (void)DeleteThisWIAndActivateNextWI();
}

void SubscrWorkQueue::FreeWorkItem(SubscrWorkItem* wi, bool haveLock) {
  std::unique_lock<std::mutex> lock(listener_->listenerMtx_, std::defer_lock);
  if (!haveLock) lock.lock();
  // In synchronous mode the finished item is the head, which this unlinks; asynchronously the
  // running item is off the list and the head is the next to start.
  (void)DeleteThisWIAndActivateNextWI();
  if (listener_->nSubscrWorkItems_ > 0) --listener_->nSubscrWorkItems_;
  VEKT_TRACE(StreamsListener, Debug, "listener %p free wi %p count %d",
             static_cast<void*>(listener_), static_cast<void*>(wi), listener_->nSubscrWorkItems_);
  wi->FreeTopicList();
  // Items run synchronously were not scheduled and have no buffer.
  if (wi->rbuf_ != nullptr) wi->rbuf_->Free(nullptr);
  delete wi;
  // Last: the destructor may go ahead as soon as it sees the count.
  listener_->listenerGrpCV_.notify_all();
}

// These items bypass FreeWorkItem, so the count is lowered here, and their destructor releases the
// topics.
void SubscrWorkQueue::FreeWaitingItems() {
  deleting_ = true;
  while (SubscrWorkItem* wi = head_) {
    head_ = wi->next_;
    if (listener_->nSubscrWorkItems_ > 0) --listener_->nSubscrWorkItems_;
    delete wi;
  }
  tail_ = nullptr;
}

void SubscrWorkQueue::DeleteWorkQueue(std::unique_ptr<SubscrWorkQueue> queue,
                                      std::unique_lock<std::mutex>& lock) {
  queue->deleting_ = true;
  // The wait gives up the listener lock so that the running item can finish with its `parentQ_`.
  // The queue is destroyed on return, when the parameter goes out of scope.
  queue->listener_->listenerGrpCV_.wait(lock, [&queue] { return !queue->workInProgress_; });
}

}  // namespace vekt::fs
