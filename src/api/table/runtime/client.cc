#include "api/table/runtime/client.h"

#include <algorithm>
#include <utility>

#include "api/table/runtime/connection.h"
#include "dispatch/dispatch.h"
#include "trace/trace.h"

namespace vekt::db {

VektDBClientHandle::VektDBClientHandle(VektDBConnectionHandle* conn)
    : VektDBHandle(CLIENT), vdbConn(conn), vekClient(conn->vekClient()) {}

bool VektDBClientHandle::enqueueOperation(VektDBHandle* op, bool isMutation) {
  // Refused before it is counted: senders that try again at a full queue would otherwise take this
  // client's lock twice a try, which the workers ending its operations wait for.
  if (fs::VektThreadPool::NormalQueueLooksFull()) return false;
  uint64_t seq = UINT64_MAX;
  // Counted before the handle is queued, so that a worker that completes it at once finds the
  // counts.
  if (isMutation) {
    const std::lock_guard lock(clientHandleMtx_);
    seq = getNextMutSequenceNumber();
    op->sequenceNumber = seq;
    op->ResetForQueue();
    ++totalEnqueuedMutations_;
    CountQueued(op->queuedTable, op->queuedPath);
    ++numOutStandingMutations_;
  } else {
    countOperation();
  }
  // Queued without the lock: waking a worker takes a system call, and a sender that loses its
  // processor to the worker it woke would keep every worker that ends an operation of this client
  // waiting for the lock until it runs again.
  if (fs::VektThreadPool::EnqueueHandle(op, /*failIfQueueFull=*/true)) return true;
  // Never queued: it ends here, as far as the counts go and any record that counted it meanwhile.
  if (isMutation) dequeueMutation(seq, op->queuedTable);
  operationFlushed(isMutation, seq);
  return false;
}

size_t VektDBClientHandle::ThisThreadsSlot() {
  static std::atomic<size_t> nextSlot = 0;
  thread_local const size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kTakenSlots;
  return slot;
}

void VektDBClientHandle::countTakenMutation(VektDBHandle* op, size_t slot) {
  // Every record so far is numbered below it, so none counts it: only the totals do. A record
  // being made sees either this thread among the takers, and waits for its count, or none, and
  // this thread then sees the record's holding off and counts under the lock, after the record.
  TakenSlot& mine = taken_[slot];
  mine.takenAndTakers.fetch_add(1);
  if (!holdingOff_.load()) {
    op->sequenceNumber = getNextMutSequenceNumber();
    // Counted, and out of the takers, at once.
    mine.takenAndTakers.fetch_add(kOneTaken - 1, std::memory_order_release);
    return;
  }
  mine.takenAndTakers.fetch_sub(1, std::memory_order_release);
  const std::lock_guard lock(clientHandleMtx_);
  op->sequenceNumber = getNextMutSequenceNumber();
  ++totalUnflushedMutations_;
  ++takenUp_;
  ++numOutStandingMutations_;
}

void VektDBClientHandle::FoldTaken() {
  // A mutation whose end this thread counts was counted before its row was buffered, which
  // happened before that end: these loads see it.
  for (TakenSlot& slot : taken_) {
    const auto taken =
        static_cast<uint32_t>(slot.takenAndTakers.load(std::memory_order_relaxed) >> 32);
    // Fewer than 2^32 are taken between two folds: the rows in flight are far fewer.
    const uint32_t fresh = taken - slot.folded;
    if (fresh == 0) continue;
    totalUnflushedMutations_ += fresh;
    takenUp_ += fresh;
    numOutStandingMutations_ += fresh;
    slot.folded = taken;
  }
}

void VektDBClientHandle::HoldOffTakers() {
  holdingOff_.store(true);
  // A taker's window is a few instructions, without locks: it ends soon unless its thread lost
  // its processor there.
  for (TakenSlot& slot : taken_) {
    for (int tries = 0; (slot.takenAndTakers.load() & kTakersMask) != 0; ++tries) {
      if (tries >= 64) std::this_thread::yield();
    }
  }
  FoldTaken();
}

uint64_t VektDBClientHandle::FirstEmptiedCount() {
  // Each client counts from a start of its own, so that a look that a client at the same address
  // left on a thread never passes for one of this client's.
  static std::atomic<uint64_t> clients = 0;
  return clients.fetch_add(1, std::memory_order_relaxed) << 40;
}

bool VektDBClientHandle::hasQueuedMutations(const fs::Fid& table, uint64_t path) {
  // A mutation that this thread queued was counted before this look; one that another thread
  // queues meanwhile has no order against this thread's row either way.
  if (queuedMutations_.load() == 0) return false;
  // The last look of this thread that found mutations queued. A table stops having them only as
  // its count falls to 0, which moves queuesEmptied_ on: until then the same question has the
  // same answer, without the lock. A sender refused at a full queue asks it again and again, and
  // would otherwise keep taking the lock that the workers count their mutations out under. Should
  // a count have fallen to 0 a moment before, "queued" sends the row through the pool, behind
  // nothing, which keeps every order.
  struct Found {
    const VektDBClientHandle* client = nullptr;
    uint64_t emptied = 0;
    fs::Fid table;
    uint64_t path = 0;
  };
  thread_local Found found;
  if (found.client == this && found.table == table && found.path == path &&
      found.emptied == queuesEmptied_.load(std::memory_order_acquire)) {
    return true;
  }
  const std::lock_guard lock(clientHandleMtx_);
  for (const QueuedOfTable& queued : queuedOfTables_) {
    if (queued.table == table || (path != 0 && queued.path == path)) {
      found = {.client = this,
               .emptied = queuesEmptied_.load(std::memory_order_relaxed),
               .table = table,
               .path = path};
      return true;
    }
  }
  return false;
}

void VektDBClientHandle::CountQueued(const fs::Fid& table, uint64_t path) {
  queuedMutations_.fetch_add(1);
  for (QueuedOfTable& queued : queuedOfTables_) {
    if (queued.table == table) {
      ++queued.count;
      return;
    }
  }
  queuedOfTables_.push_back({.table = table, .path = path, .count = 1});
}

void VektDBClientHandle::UncountQueued(const fs::Fid& table) {
  for (QueuedOfTable& queued : queuedOfTables_) {
    if (queued.table != table) continue;
    queuedMutations_.fetch_sub(1);
    if (--queued.count == 0) {
      queued = queuedOfTables_.back();
      queuedOfTables_.pop_back();
      queuesEmptied_.fetch_add(1, std::memory_order_release);
    }
    return;
  }
}

void VektDBClientHandle::enqueueAsyncOp(VektDBHandle* op, int* qid, fs::CallbackFunc* step,
                                        fs::GlobalDispatchWA* wa) {
  // Counted before the step can run and complete it.
  countOperation();
  if (*qid == 0) *qid = GetDBAsyncWorkQid();
  fs::GlobalDispatch::ExecuteAt(static_cast<uint32_t>(*qid), step, op, 0, 0, wa);
}

void VektDBClientHandle::dequeueMutation(uint64_t seq, const fs::Fid& table) {
  bool flush = false;
  bool send = false;
  {
    const std::lock_guard lock(clientHandleMtx_);
    --totalEnqueuedMutations_;
    UncountQueued(table);
    ++totalUnflushedMutations_;
    ++takenUp_;
    for (FlushCallRecord& record : flushCalls_) {
      if (record.flushSequenceNumber <= seq) continue;
      --record.numEnqueuedMutations;
      ++record.numUnflushedMutations;
      if (record.numEnqueuedMutations == 0) flush = true;
    }
    // The destroy waits for mutations sent after its record too, which its counts leave out.
    if (destroyAsked_ && totalEnqueuedMutations_ == 0 && takenUp_ != destroySentUpTo_) {
      destroySentUpTo_ = takenUp_;
      send = true;
    }
  }
  // What a pending flush or the destroy waits for is all taken up: send the buffers rather than
  // leave them to their periodic flush. The mutation is not yet counted as ended, so the destroy
  // does not fire meanwhile. The worker does not wait for the buffers: the records wait for their
  // rows' ends, each of which counts against them and fires what falls due.
  if (flush || send) vdbConn->sendPutBuffers();
}

void VektDBClientHandle::requeueMutation(uint64_t seq, const fs::Fid& table, uint64_t path) {
  const std::lock_guard lock(clientHandleMtx_);
  ++totalEnqueuedMutations_;
  CountQueued(table, path);
  --totalUnflushedMutations_;
  for (FlushCallRecord& record : flushCalls_) {
    if (record.flushSequenceNumber <= seq) continue;
    ++record.numEnqueuedMutations;
    --record.numUnflushedMutations;
  }
}

void VektDBClientHandle::ReserveLane(VektDBHandle* op) {
  const std::lock_guard lock(clientHandleMtx_);
  PlaceInLane(op, false);
  laneBusy_.store(true, std::memory_order_release);
}

VektDBHandle* VektDBClientHandle::LaneReady(VektDBHandle* op) {
  const std::lock_guard lock(clientHandleMtx_);
  const auto it = std::find_if(lane_.begin(), lane_.end(),
                               [op](const LaneEntry& entry) { return entry.op == op; });
  if (it != lane_.end()) {
    it->ready = true;
  } else {
    PlaceInLane(op, true);
  }
  return NextInLane();
}

VektDBHandle* VektDBClientHandle::LeaveLane(VektDBHandle* op) {
  const std::lock_guard lock(clientHandleMtx_);
  std::erase_if(lane_, [op](const LaneEntry& entry) { return entry.op == op; });
  return NextInLane();
}

bool VektDBClientHandle::JoinLaneIfBusy(VektDBHandle* op, VektDBHandle** next) {
  if (!laneBusy()) return false;
  const std::lock_guard lock(clientHandleMtx_);
  if (lane_.empty() && !laneRunning_) return false;
  PlaceInLane(op, true);
  *next = NextInLane();
  return true;
}

VektDBHandle* VektDBClientHandle::LaneStepDone() {
  const std::lock_guard lock(clientHandleMtx_);
  laneRunning_ = false;
  return NextInLane();
}

bool VektDBClientHandle::YieldLane(VektDBHandle* op, VektDBHandle** next) {
  const std::lock_guard lock(clientHandleMtx_);
  if (lane_.empty() || lane_.front().op->sequenceNumber > op->sequenceNumber) return false;
  laneRunning_ = false;
  PlaceInLane(op, true);
  *next = NextInLane();
  return true;
}

void VektDBClientHandle::PlaceInLane(VektDBHandle* op, bool ready) {
  // Behind those of its number too: a mutation is in the lane once.
  const auto at = std::upper_bound(
      lane_.begin(), lane_.end(), op->sequenceNumber,
      [](uint64_t seq, const LaneEntry& entry) { return seq < entry.op->sequenceNumber; });
  lane_.insert(at, {op, ready});
}

VektDBHandle* VektDBClientHandle::NextInLane() {
  VektDBHandle* next = nullptr;
  if (!laneRunning_ && !lane_.empty() && lane_.front().ready) {
    next = lane_.front().op;
    lane_.pop_front();
    laneRunning_ = true;
  }
  laneBusy_.store(laneRunning_ || !lane_.empty(), std::memory_order_release);
  return next;
}

void VektDBClientHandle::operationFlushed(bool isMutation, uint64_t seq) {
  if (!isMutation) {
    // Only a flush record counts mutations, so the destroy's is the only one this can make due,
    // and only once the destroy has given up its one.
    if (operations_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::unique_lock lock(clientHandleMtx_);
    FoldTaken();
    if (destroyAsked_) SendForDestroy(lock);
    ++operationsReachedNone_;
    return TakeDue(lock, {});
  }
  mutationsFlushed({&seq, 1});
}

void VektDBClientHandle::mutationsFlushed(std::span<const uint64_t> seqs) {
  std::unique_lock lock(clientHandleMtx_);
  FoldTaken();
  if (destroyAsked_) SendForDestroy(lock);
  numOutStandingMutations_ -= static_cast<uint32_t>(seqs.size());
  totalUnflushedMutations_ -= seqs.size();
  TakeDue(lock, seqs);
}

void VektDBClientHandle::SendForDestroy(std::unique_lock<std::mutex>& lock) {
  // A mutation sent after the destroy's record, from an operation's callback or by a call inside
  // since before the destroy, is one that the destroy waits for and that no record's count sends
  // the buffers for: each end sends them while rows were taken up since they last went. The
  // caller's end is not yet counted, so the destroy does not fire meanwhile. The end does not
  // wait for the buffers: the destroy waits for their rows' ends, each of which looks again, and
  // the worker is one that every client's completions share.
  while (totalEnqueuedMutations_ == 0 && totalUnflushedMutations_ != 0 &&
         takenUp_ != destroySentUpTo_) {
    destroySentUpTo_ = takenUp_;
    lock.unlock();
    vdbConn->sendPutBuffers();
    lock.lock();
    FoldTaken();
  }
}

void VektDBClientHandle::TakeDue(std::unique_lock<std::mutex>& lock,
                                 std::span<const uint64_t> seqs) {
  for (auto it = flushCalls_.begin(); it != flushCalls_.end();) {
    for (const uint64_t seq : seqs) {
      if (it->flushSequenceNumber > seq) --it->numUnflushedMutations;
    }
    const bool isDue = it->disconnectCb != nullptr
                           ? NothingOutstanding()
                           : it->numEnqueuedMutations == 0 && it->numUnflushedMutations == 0;
    if (isDue) {
      due_.push_back(*it);
      it = flushCalls_.erase(it);
    } else {
      ++it;
    }
  }
  firstWaiting_.store(flushCalls_.empty() ? UINT64_MAX : flushCalls_.front().flushSequenceNumber,
                      std::memory_order_release);
  // A thread that is firing takes these after what it has, once its callback returns.
  if (due_.empty() || firing_) return;
  FireDue(lock);
}

void VektDBClientHandle::enqueueFlushCall(hb_client_flush_cb flushCb, void* context) {
  const Inside inside(this);
  Record({.flushCb = flushCb, .userContext = context});
}

void VektDBClientHandle::enqueueDestroyCall(hb_client_disconnection_cb disconnectCb,
                                            void* context) {
  // Fires, if it is due by then, as this call leaves at the latest.
  const Inside inside(this);
  Record({.disconnectCb = disconnectCb, .userContext = context});
}

void VektDBClientHandle::Record(FlushCallRecord record) {
  std::unique_lock lock(clientHandleMtx_);
  // Held off before the look: a row taken between a plain fold and the look would be counted
  // below the record with no flush sent for it, and its record would wait for the periodic flush.
  HoldOffTakers();
  bool sendAgain = false;
  if (totalEnqueuedMutations_ == 0 && totalUnflushedMutations_ != 0) {
    // Everything is taken up, and some of it waits in put buffers.
    HoldingOffEnds();
    const uint64_t takenBefore = takenUp_;
    lock.unlock();
    vdbConn->flushInodes();
    lock.lock();
    HoldOffTakers();
    // A mutation taken up meanwhile may be in a buffer that the flush had passed: the record
    // counts it, and no dequeue will send it, so the buffers go once more after the record is in.
    sendAgain = takenUp_ != takenBefore;
  }
  if (record.disconnectCb != nullptr && !destroyAsked_) {
    // From here on the operation that takes the count to 0 tells the records. What was taken up
    // before is the record's to send for, as a flush's is.
    destroyAsked_ = true;
    destroySentUpTo_ = takenUp_;
    if (operations_.fetch_sub(1, std::memory_order_acq_rel) == 1) ++operationsReachedNone_;
  }
  record.numEnqueuedMutations = totalEnqueuedMutations_;
  record.numUnflushedMutations = totalUnflushedMutations_;
  const bool pending = record.disconnectCb != nullptr
                           ? !NothingOutstanding()
                           : totalEnqueuedMutations_ != 0 || totalUnflushedMutations_ != 0;
  if (pending) record.flushSequenceNumber = getNextMutSequenceNumber();
  HoldingOffEnds();
  if (pending) {
    flushCalls_.push_back(record);
    firstWaiting_.store(flushCalls_.front().flushSequenceNumber, std::memory_order_release);
    if (sendAgain) SendBehindRecord(lock);
    return;
  }
  if (firing_ && firer_ == std::this_thread::get_id()) {
    // Asked for inside a callback that this thread fires. A flush with nothing due before it
    // runs now; anything else would run ahead of due callbacks, or free the client under the
    // running one, and waits for it to return.
    if (record.flushCb != nullptr && due_.empty()) {
      lock.unlock();
      Fire(record);
      return;
    }
    due_.push_back(record);
    return;
  }
  // Everything that fell due before it has been taken by a firing thread: it fires after that.
  clientCV_.wait(lock, [this] { return !firing_; });
  due_.push_back(record);
  FireDue(lock);
}

void VektDBClientHandle::SendBehindRecord(std::unique_lock<std::mutex>& lock) {
  // The destroy does not fire while the buffers go, as this call is inside the client. Nor does
  // this thread wait for one that is firing, whose callbacks may make the destroy due. Flushes
  // may fire meanwhile.
  lock.unlock();
  vdbConn->flushInodes();
  lock.lock();
  if (firing_ || due_.empty()) return;
  FireDue(lock);
}

bool VektDBClientHandle::DestroyMayFire() {
  if (destroyHeld_) return destroyReleased_;
  destroyHeld_ = true;
  // Every call inside now leaves a slot marked: the last of each busy slot takes one off.
  busySlots_.store(kTakenSlots + 1);
  for (TakenSlot& slot : taken_) {
    if ((slot.calls.fetch_or(kDestroyHeld) & ~kDestroyHeld) == 0) busySlots_.fetch_sub(1);
  }
  destroyReleased_ = busySlots_.fetch_sub(1) == 1;
  return destroyReleased_;
}

void VektDBClientHandle::CountedFromNone() {
  // The caller is inside the client, so the destroy does not fire before it returns.
  const std::lock_guard lock(clientHandleMtx_);
  ++operationsRoseAgain_;
}

void VektDBClientHandle::ClearHold() {
  // Every slot marked busy has had its last leaver, and a call that entered a slot after its
  // last leaver or after the marks found it empty has unmarked it: no call leaves a slot marked
  // for this hold any more.
  destroyHeld_ = false;
  destroyReleased_ = false;
  for (TakenSlot& slot : taken_) slot.calls.fetch_and(~kDestroyHeld);
}

void VektDBClientHandle::LastCallLeft() {
  // Only the thread that takes the count to 0 touches the client after its decrement.
  if (busySlots_.fetch_sub(1) != 1) return;
  std::unique_lock lock(clientHandleMtx_);
  destroyReleased_ = true;
  // A thread that is firing takes the destroy once its callback returns.
  if (firing_) return;
  FireDue(lock);
}

void VektDBClientHandle::FireDue(std::unique_lock<std::mutex>& lock) {
  firing_ = true;
  firer_ = std::this_thread::get_id();
  while (!due_.empty()) {
    auto next = due_.begin();
    if (next->disconnectCb != nullptr) {
      // The destroy comes last: a flush that fell due after it goes first.
      next = std::find_if(due_.begin(), due_.end(), [](const FlushCallRecord& record) {
        return record.disconnectCb == nullptr;
      });
      if (next == due_.end()) {
        // A call inside may have put an operation in flight since the destroy fell due: it
        // stays in due_ until that operation ends (TakeDue), and is held again then.
        FoldTaken();
        if (!NothingOutstanding()) {
          if (destroyHeld_ && destroyReleased_) ClearHold();
          // What it waits for is all taken up, and rows taken up since the buffers last went for
          // it may sit in them, which nothing else sends before their periodic flush: those of
          // calls that were inside before the destroy was asked, or of the callbacks of
          // operations that it waits for anyway. A row taken up while the buffers go may sit in
          // one that the send had passed, and what ended meanwhile found this thread firing and
          // left it here: the buffers go again for it. Rows taken up before the last send are
          // in flight, and their ends look again (TakeDue).
          if (totalEnqueuedMutations_ != 0 || totalUnflushedMutations_ == 0 ||
              takenUp_ == destroySentUpTo_) {
            break;
          }
          // The destroy does not fire elsewhere while this thread is firing, so the client
          // stays; what falls due meanwhile is taken here. The thread does not wait for the
          // buffers: it may be a worker that every client's completions share.
          destroySentUpTo_ = takenUp_;
          lock.unlock();
          vdbConn->sendPutBuffers();
          lock.lock();
          continue;
        }
        // Left to the last call inside to leave (LastCallLeft).
        if (!DestroyMayFire()) break;
        // A row that a call takes without the lock may have been counted after the fold above by
        // a call that left before its slot was marked: the marks see every such call's count.
        FoldTaken();
        if (!NothingOutstanding()) {
          ClearHold();
          continue;
        }
        next = due_.begin();
      }
    }
    const FlushCallRecord record = *next;
    due_.erase(next);
    lock.unlock();
    if (!Fire(record)) {
      lock.release();  // The client and its lock are gone, and what was due after the destroy.
      return;
    }
    lock.lock();
  }
  firing_ = false;
  clientCV_.notify_all();
}

bool VektDBClientHandle::Fire(const FlushCallRecord& record) {
  if (record.flushCb != nullptr) {
    record.flushCb(0, cHandle(), record.userContext);
    return true;
  }
  if (record.disconnectCb != nullptr) {
    vdbConn->removeClientHandle();
    FlushThreadTrace();
    record.disconnectCb(0, cHandle(), record.userContext);
    delete this;
    return false;
  }
  VEKT_TRACE(LibHdfsApi, Err, "VektDBClientHandle: no callback specified");
  return true;
}

}  // namespace vekt::db
