// A group consumer's subscription changes, queued per stream so that each stream's meta server
// sees them one at a time and in the order they were made, while streams proceed independently.
// An item runs on a write-queue flusher thread when the consumer works asynchronously, else on a
// polling thread from a snapshot of the queues.
//
// Queues and items belong to their consumer and are guarded by its listener lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/string_ref.h"

struct JNIEnv_;

namespace vekt::fs {

class AsyncReqBuffer;
class FidMsg;
class ListenerImpl;
class ListenerTopicEntry;
class SubscrWorkQueue;
class SubscriberHBWorkItem;

enum SubscriptionWorkItemType : int32_t {
  SUBSCRIBE_TOPICS = 0,
  UNSUBSCRIBE_TOPICS = 1,  // runs on a closed consumer too
  FULL_DISCOVERY = 2,
  PROCESS_UPDATE = 3,  // only applies the updates parked on the topics
};

struct SubscrWorkItem {
  // Takes `topicList` and the reference each of its entries holds.
  SubscrWorkItem(SubscriptionWorkItemType type, std::vector<ListenerTopicEntry*>* topicList,
                 ListenerImpl* listener)
      : type_(type), topicList_(topicList), listener_(listener) {}
  ~SubscrWorkItem();
  SubscrWorkItem(const SubscrWorkItem&) = delete;
  SubscrWorkItem& operator=(const SubscrWorkItem&) = delete;

  // Runs the item with no lock held and frees it. 0; EINTR when a wakeup stopped a synchronous
  // run, the item then staying at the head of its queue; EINVAL on a closed consumer.
  [[nodiscard]] int DoWork(JNIEnv_* env);
  // The write queue's entry: DoWork on `arg`.
  static void DoSubscrWork(JNIEnv_* env, void* arg, int err);
  // Releases the entries' references.
  void FreeTopicList();

  SubscriptionWorkItemType type_;
  std::vector<ListenerTopicEntry*>* topicList_;  // owned; may be null
  SubscrWorkItem* next_ = nullptr;
  SubscrWorkItem* prev_ = nullptr;
  SubscrWorkQueue* parentQ_ = nullptr;
  AsyncReqBuffer* rbuf_ = nullptr;  // holds the requester's reference
  ListenerImpl* listener_;
};

class SubscrWorkQueue {
 public:
  SubscrWorkQueue(ListenerImpl* listener, StringRef streamName, const FidMsg& fid);
  ~SubscrWorkQueue();
  SubscrWorkQueue(const SubscrWorkQueue&) = delete;
  SubscrWorkQueue& operator=(const SubscrWorkQueue&) = delete;

  // Counts the item and starts it at once when asynchronous and idle, else queues it.
  void AddWorkItem(SubscrWorkItem* wi);
  void ScheduleWorkItem(SubscrWorkItem* wi);
  // Moves every waiting item, in order, to the tail of `destWorkQ`.
  void MoveWorkItems(SubscrWorkQueue* destWorkQ);
  // Ends the running item's turn: unlinks the head and, when asynchronous, starts it (not while
  // a closing consumer holds its work back).
  SubscrWorkItem* DeleteThisWIAndActivateNextWI();
  // Asynchronous: starts the head when nothing of the queue runs.
  void StartWaiting();
  // Frees a finished or abandoned item; takes the listener lock unless `haveLock`.
  void FreeWorkItem(SubscrWorkItem* wi, bool haveLock);
  // Frees every waiting item unprocessed. Caller holds the listener lock.
  void FreeWaitingItems();
  // Stops the queue starting items, waits with the listener lock held in `lock` until none of
  // them runs, and destroys it.
  static void DeleteWorkQueue(std::unique_ptr<SubscrWorkQueue> queue,
                              std::unique_lock<std::mutex>& lock);

  StringRef streamName() const { return StringRef(streamName_); }
  const std::string& fidBytes() const { return fid_; }
  SubscrWorkItem* head() const { return head_; }
  size_t size() const;
  // Whether an item of this kind waits, not yet started.
  bool HasWaiting(SubscriptionWorkItemType type) const;
  bool workInProgress_ = false;
  bool deleting_ = false;
  SubscriberHBWorkItem* heartbeatWI_ = nullptr;  // the heartbeat that carries this stream

 private:
  void Append(SubscrWorkItem* wi);

  ListenerImpl* const listener_;
  const std::string streamName_;
  std::string fid_;  // the meta tablet's fid, serialized
  SubscrWorkItem* head_ = nullptr;
  SubscrWorkItem* tail_ = nullptr;
};

}  // namespace vekt::fs
