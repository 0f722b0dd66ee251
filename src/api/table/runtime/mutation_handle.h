// The object behind a mutation of the C table API: a put, delete, append or increment of one
// row. A worker of the normal pool hands the row to the operation layer as the connection's user
// (a buffered row that an open buffer has room for is handed over by the sending thread itself);
// increments and appends end there, puts and deletes when the put buffer that took the row has
// sent it. An unbuffered row's buffer is sent by that worker itself, which then calls back; any
// other report is completed on the high-priority pool, the rows of one report together, in their
// order, on one worker. The callback runs once per send, on a pool worker, after both the run and
// the write have ended.
//
// The caller's thread owns the handle while no send of it is in flight. mutMtx_ guards the
// completion state, but for a row taken on its sender's thread, whose stored report is the state's
// only writer and ends the send without it (takenHere_); the client's lock may be held while it is
// taken, never the reverse.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "api/table/runtime/op_handle.h"
#include "table/request/put.h"
#include "vekt/table.h"

namespace vekt::db {

enum VDB_MUTATION_TYPE : uint32_t {
  INVAL_MUT = 0,
  PUT = 1,
  APPEND = 2,
  INCREMENT = 3,
  DELETEX = 4,
  ZSI_PUT = 5,
  ZSI_CHECK_AND_PUT = 6,
  ZSI_DELETEX = 7,
};

// Bits of what has happened since the handle was last queued.
enum MUTATION_STATE : uint32_t {
  INIT_STATE = 0,
  VDB_DEQUEUE_DONE = 1,  // Every run queued so far has ended.
  RPC_FLUSH_DONE = 2,    // The write's outcome is known.
};

class VektDBMutationHandle final : public VektDBOpHandle {
  // A put, append or delete made by Create lives here, in the handle's own room, and so does the
  // first room of its row's families and cells: a row of one family of up to four cells is made
  // in the handle's one block. Declared before the put, which ends first.
  alignas(std::max_align_t) char cellRoom_[fs::VektCMutation::kFirstChunk];
  std::optional<fs::VektCPut> put_;

 public:
  // Deletes a request that its maker built; one in the handle's room ends with the handle.
  struct RequestDeleter {
    bool inHandle = false;
    void operator()(fs::VektCMutation* mut) const;
  };

  // A put, append or delete of the row keyed by the caller's bytes, in `*out`. EINVAL, logged
  // and nothing made, for any other kind: an increment and the object-store puts and deletes are
  // made around the request object that their maker builds.
  [[nodiscard]] static int Create(const byte_t* rk, size_t rkLen, VDB_MUTATION_TYPE type,
                                  VektDBMutationHandle** out);
  // Around a request that its maker built: an increment's.
  VektDBMutationHandle(VDB_MUTATION_TYPE type, std::unique_ptr<fs::VektCMutation> mut);
  // Around a put, append or delete of type code `code`, made in the handle; an object-store put
  // or delete (code 1 or 18) is given its index put info afterwards.
  VektDBMutationHandle(VDB_MUTATION_TYPE type, const byte_t* rk, size_t rkLen, char code);
  // No send may be in flight.
  ~VektDBMutationHandle() override;

  // A caller makes a handle a row and destroys it in the row's callback, on a worker: its memory
  // goes back to the making thread for the next row, past the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* handle) noexcept;

  // The send, for a callback the caller checked is set. Every failure before the handle is
  // queued is called back on this thread before it returns: EINVAL for a null client, a send
  // still in flight or a table that cannot be named, the preparation's errors
  // (prepareForEnqueue), ENOBUFS when the client cannot queue it.
  void send(VektDBClientHandle* client, hb_mutation_cb cb, void* extra);

  void doWork() override;
  bool takesTurns() const override { return true; }
  // The handle, and then its put's families and cells, which the completion and the caller's
  // destroy read.
  void Prefetch(bool deep) const override;
  void ResetForQueue() override;
  // A send is in flight until its callback is called: the handle is the library's meanwhile.
  bool inFlight() const { return LoadSlot(mutCb) != nullptr; }

  const VDB_MUTATION_TYPE mutType;
  const std::unique_ptr<fs::VektCMutation, RequestDeleter> vektMut;
  hb_mutation_cb mutCb = nullptr;
  void* userContext = nullptr;
  // False: the row is sent at once rather than left in the put buffers.
  bool bufferable = true;

  // Called, when set, on the worker of a run answered stale with no report to come (an increment,
  // an append), once its turn has ended and before its retry is queued: a test holds the retry
  // there while later rows take their turns.
  static inline std::atomic<void (*)()> staleRunEndedForTest{nullptr};
  // Called, when set, once a row answered stale in its buffer has been given to the lane for its
  // retry, which queues it on the pool unless the lane is busy: a test queues work behind it.
  static inline std::atomic<void (*)()> staleRetryQueuedForTest{nullptr};

 private:
  // The put buffer's report on the row: on the thread that ended the flush, or, for a row that was
  // stored, on the high-priority pool, where it completes the send at once.
  static void PutOrDeleteCallBack(int err, void* param);

  // A buffered put or delete is taken into the put buffers on the sending thread, which the send
  // has made act as the connection's user, rather than by a worker, wherever that needs no wait (a
  // full buffer's flush queued and the next buffer made here included) and no mutation of its table
  // is still queued for the pool: true once it is, its report still to come and completed on the
  // high-priority pool as any other. False: the row was not taken.
  bool BufferHere();
  // Under the taking buffer's lock, or where its next holder waits for it, before the buffer holds
  // the row: counted, and its run over.
  static void TakenHere(void* param);

  // Runs the operation as the thread's user. `*awaitReport`: the put buffers took the row and
  // its outcome comes later.
  int Run(bool* awaitReport);
  // Records what happened (MUTATION_STATE bits, with the write's outcome for RPC_FLUSH_DONE);
  // the caller that completes the picture ends the send. The handle may be gone afterwards.
  void setMutationState(uint32_t state, int err);
  // The same with mutMtx_ held in `lock`; it unlocks `lock` before it completes the send.
  void RecordState(uint32_t state, int err, std::unique_lock<std::mutex>& lock);
  // Both events are in: retries a stale table once, through the client's lane, else completes.
  void Finish(int err);
  // Queues `next` (a mutation handle, or null: nothing) as the lane's run.
  static void RunInLane(VektDBHandle* next);
  // What a put's callback fetches, the 64 bytes from it on, before it writes them: mutMtx_ and
  // the completion state declared after it, up to takenHere_, kept together.
  const void* CallBackState() const;

  std::mutex mutMtx_;
  uint32_t mutState_ = INIT_STATE;
  int32_t flushErr_ = 0;
  uint8_t numEnqueues_ = 0;  // Runs queued for this send,
  uint8_t numDequeues_ = 0;  // and those ended.
  // The buffer's report came: the next run only completes the send.
  bool flushDone_ = false;
  // The row is with the put buffers and its report is still to come; a report that comes when
  // none is expected is late (the send already ended with the run's error) and is dropped.
  bool reportExpected_ = false;
  // The report came on the thread of the run that sent the row, inside that run, which then ends
  // the send with it: no completion run is queued.
  bool reportedHere_ = false;
  // Queued again after a stale table and counted as queued until the run that puts it again ends.
  bool requeued_ = false;
  // Holds a place in the client's lane that the stale answer took: the report's
  // (PutOrDeleteCallBack), or the run's when it was answered inside it.
  bool laneReserved_ = false;
  // Written before the lane queues the handle, read by the run it queued: this run is the lane's,
  // and, with retryInLane_, it prepares the handle again against the table opened anew.
  bool laneRun_ = false;
  bool retryInLane_ = false;
  // The put buffers took the row on the sending thread (TakenHere), its run already over: a stored
  // report is then the state's only writer and ends the send without taking mutMtx_. Written only
  // while no report of the row can come: by TakenHere before the buffer holds the row, and for a
  // run, before it is queued.
  bool takenHere_ = false;
  // The sending thread's slot in its client (VektDBClientHandle::Inside::slot), for the count of
  // a row that the put buffers take.
  uint8_t takenSlot_ = 0;
};

}  // namespace vekt::db
