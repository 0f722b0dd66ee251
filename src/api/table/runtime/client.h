// The object behind a client of the C table API. It counts the operations sent through it that
// have not completed, numbers its mutations, and keeps each flush and destroy callback until the
// mutations (for a destroy, all operations) sent before it have completed.
//
// Flush and destroy callbacks run one at a time, in the order they fell due, whichever threads
// made them due: each starts after the one before it has returned, and the destroy, which frees
// the client, after every other callback has returned and once no application call is inside
// the client (Inside), on the thread of the last to leave.
//
// Thread-safe. The client lock guards the mutations' counts and the records; a mutation's own
// lock may be taken under it, never the reverse. It is never held while the connection lock is
// taken, nor while a callback runs. Other operations (gets, scanner steps) are counted without
// it, so that a get takes no lock of the client's at its start or end; so are the mutations that
// a put buffer takes on the sending thread, outside a record's making (countTakenMutation).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "api/table/runtime/handle.h"
#include "base/callback.h"
#include "vekt/table.h"

namespace vekt::fs {
class VekClient;
struct GlobalDispatchWA;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBConnectionHandle;

class VektDBClientHandle final : public VektDBHandle {
 public:
  explicit VektDBClientHandle(VektDBConnectionHandle* conn);
  // Pending records go uncalled.
  ~VektDBClientHandle() override = default;

  // Numbers a mutation, counts it (also as queued for its `queuedTable`) and queues the handle on
  // the normal worker pool, waking a worker without the client's lock. False when the pool's queue
  // is full: the counts are given back, and a flush that counted the handle meanwhile may fall due
  // and be called back on this thread; the send then reports ENOBUFS.
  [[nodiscard]] bool enqueueOperation(VektDBHandle* op, bool isMutation);
  // Numbers a mutation that a put buffer is taking on the sending thread, and counts it as
  // queued and taken up at once: no flush recorded before it waits for it, and every one recorded
  // after it does. Called under that buffer's lock, or where its next holder waits for the call,
  // before the buffer holds the row. Takes no lock of the client's unless a record is being made
  // meanwhile. The caller resets the handle's own state for the queue (ResetForQueue), as it takes
  // its lock anyway. `slot` is the sending thread's (Inside::slot).
  void countTakenMutation(VektDBHandle* op, size_t slot);
  // Whether a mutation of `table` queued on the pool is still to be taken up by its worker. The
  // order it keeps is that of one table's rows of one user, and a client acts for its connection's
  // one user, so only the table tells queued mutations apart.
  // Whether a mutation of `table`, or of one named by the same `path` (a hash, as queuedPath), is
  // queued and not yet taken up: one that a table now replaced at that path still awaits counts.
  bool hasQueuedMutations(const fs::Fid& table, uint64_t path);
  // Counts a get that is sent without the pool; it ends with operationFlushed as a queued one.
  // Once the destroy has given up its one, only a call inside the client can bring the count up
  // from 0 (every other operation is started while its starter's own is counted), and it tells
  // the records before its operation can run.
  void countOperation() {
    if (operations_.fetch_add(1, std::memory_order_relaxed) == 0) CountedFromNone();
  }
  // Counts one scanner step and runs `step(op, 0)` on the scanner's DB async work queue, chosen
  // into `*qid` on its first step and kept for its life. Cannot fail.
  void enqueueAsyncOp(VektDBHandle* op, int* qid, fs::CallbackFunc* step, fs::GlobalDispatchWA* wa);
  // A worker has taken the mutation numbered `seq`, queued for `table`, up and handed it to the
  // table layer.
  void dequeueMutation(uint64_t seq, const fs::Fid& table);
  // The mutation numbered `seq`, taken up before, is queued on the pool again for `table` (the
  // stale retry): counted as queued until a worker takes it up once more, so that later mutations
  // of the table keep their place behind it and the flushes recorded meanwhile wait for it to be
  // taken up.
  void requeueMutation(uint64_t seq, const fs::Fid& table, uint64_t path);
  // The lane of the mutations that go again after a stale table. A mutation of the client
  // answered "stale table" for the first time goes again against the table opened anew, and no
  // mutation sent after it may be stored before it: while the lane holds any, those retries, and
  // every mutation that reaches its first run meanwhile, go one at a time in the order they were
  // sent (their numbers), each once the one before has handed its row to the table layer. The
  // functions that return a mutation leave it to the caller to queue as the lane's next run.
  //
  // A mutation answered stale takes its place as the answer comes, before later flushes of its
  // keys may go; it is run once it is Ready.
  void ReserveLane(VektDBHandle* op);
  [[nodiscard]] VektDBHandle* LaneReady(VektDBHandle* op);
  // Gives up a place that is not to be run.
  [[nodiscard]] VektDBHandle* LeaveLane(VektDBHandle* op);
  // While the lane holds any mutation, `op` joins its end: true.
  [[nodiscard]] bool JoinLaneIfBusy(VektDBHandle* op, VektDBHandle** next);
  bool laneBusy() const { return laneBusy_.load(std::memory_order_acquire); }
  // The lane's running mutation has handed its row on.
  [[nodiscard]] VektDBHandle* LaneStepDone();
  // The lane's running mutation `op` gives its run up when a mutation sent before it has taken a
  // place meanwhile: true, and `op` waits in its own place again.
  [[nodiscard]] bool YieldLane(VektDBHandle* op, VektDBHandle** next);

  // An operation has completed and its callback returned: a mutation with its number, any other
  // with false and UINT64_MAX. May fire records, and may delete the client.
  void operationFlushed(bool isMutation, uint64_t seq);

  // operationFlushed of each mutation numbered in `seqs`, under one lock.
  void mutationsFlushed(std::span<const uint64_t> seqs);
  // The number of the first flush or destroy that waits for mutations to complete, UINT64_MAX
  // when none does; read without the lock. A mutation numbered above it was sent after it, so
  // that record does not wait for it, and its callback may wait for the record's.
  uint64_t firstWaitingRecord() const { return firstWaiting_.load(std::memory_order_acquire); }

  // Record a flush or the destroy, or fire it on this thread before returning: a flush when no
  // mutation is in flight, the destroy when no operation is. A fired destroy deletes the client.
  // Callbacks already due that another thread is firing run first, and this thread waits for
  // them. Asked for from inside one of this client's flush callbacks, the destroy, or a flush
  // behind other due callbacks, fires once the running callback has returned instead.
  void enqueueFlushCall(hb_client_flush_cb flushCb, void* context);
  void enqueueDestroyCall(hb_client_disconnection_cb disconnectCb, void* context);

  // An application's call at work inside the client (a send, a scanner's request, a flush, a
  // destroy), from its first touch of the client to its last. A destroy that falls due while any
  // such call is inside does not fire: the last of them to leave fires it on its own thread, or,
  // if any of them put an operation in flight meanwhile, the destroy falls due again once that
  // has ended. So no call finds the client freed under it, and a destroy asked for from a
  // callback that runs inside such a call, on its thread, waits for no one. Costs the call an
  // atomic add and an atomic subtract on a line of its thread's own. A null client is left alone.
  class Inside {
   public:
    explicit Inside(VektDBClientHandle* client) : client_(client) {
      if (client_ == nullptr) return;
      slot_ = ThisThreadsSlot();
      calls_ = &client_->taken_[slot_].calls;
      if (calls_->fetch_add(1, std::memory_order_acq_rel) == kDestroyHeld) {
        // A call of an operation's callback in a slot that the held destroy found empty, or
        // whose calls have all left since: none of the slot's calls is the destroy's to await.
        calls_->fetch_and(~kDestroyHeld);
      }
    }
    ~Inside() {
      // Past this decrement the client may be gone, unless it was the last of a slot that the
      // held destroy waits for.
      if (calls_ != nullptr &&
          calls_->fetch_sub(1, std::memory_order_acq_rel) == (kDestroyHeld | 1)) {
        client_->LastCallLeft();
      }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    // The calling thread's slot of the client's lines.
    size_t slot() const { return slot_; }

   private:
    VektDBClientHandle* const client_;
    size_t slot_ = 0;
    std::atomic<uint32_t>* calls_ = nullptr;
  };

  VektDBConnectionHandle* const vdbConn;
  fs::VekClient* const vekClient;

 private:
  struct FlushCallRecord {
    hb_client_flush_cb flushCb = nullptr;               // Null in a destroy record.
    hb_client_disconnection_cb disconnectCb = nullptr;  // Null in a flush record.
    void* userContext = nullptr;
    uint64_t flushSequenceNumber = UINT64_MAX;
    uint64_t numEnqueuedMutations = 0;   // Of those sent before it, not yet taken up,
    uint64_t numUnflushedMutations = 0;  // and taken up but not completed.
  };

  // The mutations queued and not yet taken up, of one table.
  struct QueuedOfTable {
    fs::Fid table;
    uint64_t path = 0;  // The queuedPath of its first mutation.
    uint64_t count = 0;
  };

  struct LaneEntry {
    VektDBHandle* op;
    bool ready;
  };

  void Record(FlushCallRecord record);
  // With the lock held: `op` into the lane by its number, and the lane's next run, if its first
  // is ready and none runs.
  void PlaceInLane(VektDBHandle* op, bool ready);
  VektDBHandle* NextInLane();
  // With the lock held: one more or one fewer queued mutation of `table`.
  void CountQueued(const fs::Fid& table, uint64_t path);
  void UncountQueued(const fs::Fid& table);
  // With the lock held and no thread firing: fires the due records on this thread, in order,
  // until none is left, or only the destroy is left while calls are inside or something is
  // outstanding. A destroy left waiting for rows that sit in put buffers sends the buffers, with
  // the lock released and without waiting for them, while rows have been taken up since they last
  // went for it. Returns with the lock held, or, once the destroy has fired, released and the
  // client gone.
  void FireDue(std::unique_lock<std::mutex>& lock);
  // With the lock held and the destroy due with nothing else and nothing outstanding: whether it
  // may fire now. The first look marks the calls inside (kDestroyHeld) and counts them; once it
  // has, the destroy fires only when the last of them has left (LastCallLeft), and nothing is
  // outstanding then either. A call that enters a marked slot with no calls in it unmarks it.
  bool DestroyMayFire();
  // A call left a slot that was busy when the destroy was held, and was its last.
  void LastCallLeft();
  // Returns whether the client still exists.
  bool Fire(const FlushCallRecord& record);
  // With the lock held, once a record is in: sends the put buffers with the lock released, then
  // fires what fell due meanwhile unless another thread is firing. Returns like FireDue.
  void SendBehindRecord(std::unique_lock<std::mutex>& lock);

  // With the lock held: the mutations counted without it join the counts. A mutation whose end
  // is counted was counted before, so the counts never fall below what is in flight.
  void FoldTaken();
  // With the lock held, for a record's numbers: senders that would count a taken mutation without
  // the lock take it instead, and those already doing so have finished, so that every mutation
  // numbered below the record is in the counts and none numbered after it. Until HoldingOffEnds.
  void HoldOffTakers();
  void HoldingOffEnds() { holdingOff_.store(false); }

  // Whether the destroy's record may fall due as far as the counts go. With the lock held. The
  // count of operations reaches 0 and rises again as often as calls inside start operations after
  // the destroy was asked for; each time is told under the lock, in any order, by the thread that
  // made it, and it is at 0 once every time is told and it reached 0 once more than it rose.
  bool NothingOutstanding() const {
    return numOutStandingMutations_ == 0 && operationsReachedNone_ == operationsRoseAgain_ + 1;
  }
  // operations_ rose from 0: told under the lock.
  void CountedFromNone();
  // With the lock held, once the destroy held for the calls inside has been released by the last
  // of them: it waits again for what those calls put in flight, and its marks go.
  void ClearHold();
  // With the lock held, once the destroy is asked for, at an end that is still counted: sends the
  // put buffers, with the lock released and without waiting for them, while everything is taken
  // up and rows have been taken up since they last went for the destroy.
  void SendForDestroy(std::unique_lock<std::mutex>& lock);
  // With the lock held: counts the completions of the mutations `seqs` against the records, and
  // fires those that are due unless another thread is firing.
  void TakeDue(std::unique_lock<std::mutex>& lock, std::span<const uint64_t> seqs);

  // The operations other than mutations in flight, plus one that the destroy takes away: the
  // thread that brings it to 0 is the last to touch the client for them, and tells the records
  // under the lock. Every other thread is done with the client once its decrement is made.
  alignas(64) std::atomic<uint64_t> operations_{1};

  // The lockless count of the mutations that put buffers take (countTakenMutation), by the
  // sender's slot, in one word: in its low half the senders between the check of holdingOff_ and
  // their count, in its high half the count so far (modulo 2^32), of which `folded` (under the
  // lock) has joined the counts (FoldTaken). One word, so that a sender counts its mutation and
  // leaves in one instruction. A line each, so that senders on threads of their own write none in
  // common.
  // The same line holds the count of calls inside (Inside) made on the slot's threads, with
  // kDestroyHeld set in it once the destroy is held for them.
  struct alignas(64) TakenSlot {
    std::atomic<uint64_t> takenAndTakers{0};
    std::atomic<uint32_t> calls{0};
    uint32_t folded = 0;
  };
  static constexpr uint64_t kOneTaken = uint64_t{1} << 32;
  static constexpr uint64_t kTakersMask = kOneTaken - 1;
  static constexpr size_t kTakenSlots = 16;
  static constexpr uint32_t kDestroyHeld = 1u << 31;
  // This thread's slot.
  static size_t ThisThreadsSlot();
  std::array<TakenSlot, kTakenSlots> taken_;
  alignas(64) std::atomic<bool> holdingOff_{false};  // Set by a record while it takes its numbers.

  alignas(64) std::mutex clientHandleMtx_;
  // Told when a thread stops firing.
  std::condition_variable clientCV_;
  uint32_t numOutStandingMutations_ = 0;
  bool destroyAsked_ = false;  // The destroy has taken its one from operations_.
  // The times operations_ has reached 0, and risen from it, as told so far.
  uint64_t operationsReachedNone_ = 0;
  uint64_t operationsRoseAgain_ = 0;
  uint64_t totalEnqueuedMutations_ = 0;
  uint64_t totalUnflushedMutations_ = 0;
  // Mutations taken up so far, by a worker or by a put buffer on the sender's thread: a record
  // that sends the buffers before it takes its numbers sees by it whether any came meanwhile.
  uint64_t takenUp_ = 0;
  // takenUp_ when the buffers last went for the destroy, or when it was asked for.
  uint64_t destroySentUpTo_ = 0;
  // Tables with queued mutations; a few at most, so a list. Its room is kept.
  std::vector<QueuedOfTable> queuedOfTables_;
  // The sum of their counts, changed under the lock and read without it: a sender asks for each
  // row whether anything is queued, which is nearly always not, and would otherwise take the lock
  // that every completion of the client takes.
  std::atomic<uint64_t> queuedMutations_ = 0;
  // The times a table of queuedOfTables_ has had its count fall to 0 and left it, changed under
  // the lock and read without it (hasQueuedMutations), from a start of this client's own.
  static uint64_t FirstEmptiedCount();
  std::atomic<uint64_t> queuesEmptied_ = FirstEmptiedCount();
  std::deque<FlushCallRecord> flushCalls_;  // In the order of their numbers.
  // The number of flushCalls_'s first, or UINT64_MAX: written under the lock, read without it by
  // the workers that gather their mutations' completions (ended_mutations.h).
  std::atomic<uint64_t> firstWaiting_ = UINT64_MAX;
  // Due and not yet fired, in the order they fell due; only the firing thread takes them.
  std::deque<FlushCallRecord> due_;
  std::deque<LaneEntry> lane_;  // By their numbers.
  bool laneRunning_ = false;
  // Whether the lane holds or runs any; read without the lock on every run and buffered send.
  std::atomic<bool> laneBusy_ = false;
  bool firing_ = false;
  std::thread::id firer_;  // While firing_.
  // Once the destroy is held for the calls inside (destroyHeld_): the slots still to empty, plus
  // one for the holder's own count, less one for each slot found empty. The thread that takes it
  // to 0 is the last to touch the client for them, and sets destroyReleased_.
  bool destroyHeld_ = false;
  bool destroyReleased_ = false;
  std::atomic<uint32_t> busySlots_ = 0;
};

// The client behind a live handle, else null.
inline VektDBClientHandle* LiveClient(const void* client) {
  return Live<VektDBClientHandle>(client, CKind::kClient);
}

}  // namespace vekt::db
