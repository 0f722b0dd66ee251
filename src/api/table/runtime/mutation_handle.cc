#include "api/table/runtime/mutation_handle.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/result_handle.h"
#include "base/prefetch.h"
#include "base/recycled_blocks.h"
#include "client/vek_client.h"
#include "dispatch/thread_pool.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/ops/row_ops.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/request/api_common.h"
#include "table/request/put.h"
#include "table/result/result.h"
#include "table/result/result_block.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

using fs::STRERROR;

// The mutation whose unbuffered row this thread is sending itself, inside its run.
thread_local const VektDBMutationHandle* t_sending = nullptr;

// The put type code of each kind that is a bare put here. The object-store kinds carry an index
// put info besides, which their maker attaches (the constructor that takes a request).
int PutTypeOf(VDB_MUTATION_TYPE type) {
  switch (type) {
    case PUT:
      return fs::TYPE_PUT_ROW_ASYNC;
    case APPEND:
      return fs::TYPE_PUT_ROW;
    case DELETEX:
      return fs::TYPE_DELETE_ROW_ASYNC;
    default:
      return -1;
  }
}

}  // namespace

int VektDBMutationHandle::Create(const byte_t* rk, size_t rkLen, VDB_MUTATION_TYPE type,
                                 VektDBMutationHandle** out) {
  const int code = PutTypeOf(type);
  if (code < 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Incorrect enumeration type: %d", type);
    return EINVAL;
  }
  *out = new VektDBMutationHandle(type, rk, rkLen, static_cast<char>(code));
  return 0;
}

void VektDBMutationHandle::RequestDeleter::operator()(fs::VektCMutation* mut) const {
  if (!inHandle) delete mut;
}

VektDBMutationHandle::VektDBMutationHandle(VDB_MUTATION_TYPE type,
                                           std::unique_ptr<fs::VektCMutation> mut)
    : VektDBOpHandle(MUTATION), mutType(type), vektMut(mut.release(), RequestDeleter{}) {}

VektDBMutationHandle::VektDBMutationHandle(VDB_MUTATION_TYPE type, const byte_t* rk, size_t rkLen,
                                           char code)
    : VektDBOpHandle(MUTATION),
      put_(std::in_place, rk, rkLen, code),
      mutType(type),
      vektMut(&*put_, RequestDeleter{.inHandle = true}) {
  put_->useFirstRoom(cellRoom_, sizeof(cellRoom_));
  // The result handed to the callback is made beside its row.
  put_->setResultRoom(sizeof(VektDBResultHandle));
}

VektDBMutationHandle::~VektDBMutationHandle() = default;

// A handle takes a recycled block of 1,152 bytes, the most of the next block that a take fetches
// ahead (base/recycled_blocks.cc): a larger one would take the next class and be fetched only in
// part. A field added here, or to the put it holds, takes padding already there.
static_assert(sizeof(VektDBMutationHandle) <= 1152);

void* VektDBMutationHandle::operator new(size_t size) { return fs::RecycledBlocks::Take(size); }

void VektDBMutationHandle::operator delete(void* handle) noexcept {
  fs::RecycledBlocks::Give(handle);
}

void VektDBMutationHandle::send(VektDBClientHandle* client, hb_mutation_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(client);
  const int err = [&] {
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "client handle is NULL");
      return EINVAL;
    }
    if (!ClaimSlot(mutCb, cb)) {
      VEKT_TRACE(LibHdfsApi, Warn,
                 "An asynchronous operation is already in progress. The results of this "
                 "operation will be non-deterministic");
      return EINVAL;
    }
    takenSlot_ = static_cast<uint8_t>(inside.slot());
    fs::VektCRowConstraint* const rcs[] = {&vektMut->getRowConstraint()};
    const char* name = vektMut->getTableName();
    return VektDBOpHandle::send(
        client, {name, name != nullptr ? vektMut->getTableNameLen() : 0}, rcs, true,
        [&] { userContext = extra; }, [&] { ClearSlot(mutCb); }, [&] { return BufferHere(); });
  }();
  if (err != 0) cb(err, CHandleOf(client), cHandle(), nullptr, extra);
}

void VektDBMutationHandle::ResetForQueue() {
  const std::lock_guard lock(mutMtx_);
  mutState_ = INIT_STATE;
  flushErr_ = 0;
  flushDone_ = false;
  reportExpected_ = false;
  reportedHere_ = false;
  numEnqueues_ = 1;
  numDequeues_ = 0;
  requeued_ = false;
  takenHere_ = false;
}

void VektDBMutationHandle::RunInLane(VektDBHandle* next) {
  if (next == nullptr) return;
  auto* handle = static_cast<VektDBMutationHandle*>(next);
  handle->laneRun_ = true;
  (void)fs::VektThreadPool::EnqueueHandle(handle, /*failIfQueueFull=*/false);
}

void VektDBMutationHandle::PutOrDeleteCallBack(int err, void* param) {
  auto* handle = static_cast<VektDBMutationHandle*>(param);
  if (err == fs::VektCPut::kStoredOnPool) {
    // Stored, and told on the high-priority pool already, with the rows of its report in their
    // order: the completion run it would queue is this one.
    if (handle->takenHere_) {
      // Its run ended before the buffer held the row, and nothing else writes its state until the
      // send ends here: no lock is needed for it, nor is one taken a row of the report.
      handle->takenHere_ = false;
      handle->reportExpected_ = false;
      handle->mutState_ = INIT_STATE;
      handle->Finish(0);
      return;
    }
    std::unique_lock lock(handle->mutMtx_);
    if (!handle->reportExpected_) return;
    handle->reportExpected_ = false;
    handle->RecordState(RPC_FLUSH_DONE, 0, lock);
    return;
  }
  bool here = false;
  bool reserve = false;
  {
    const std::lock_guard lock(handle->mutMtx_);
    if (!handle->reportExpected_) return;
    handle->reportExpected_ = false;
    // A report that is not a stored one leaves nothing for the unlocked completion to take.
    handle->takenHere_ = false;
    handle->flushErr_ = std::abs(err);
    // Its place for the retry is taken now, before later flushes of its row may go.
    reserve = handle->flushErr_ == ESTALE && handle->retryCount == 0 && !handle->laneReserved_;
    handle->laneReserved_ = handle->laneReserved_ || reserve;
    // The run that sent the row is on this thread, a pool worker, and completes the send itself
    // once the flush has let go of the buffer.
    here = handle == t_sending;
    if (here) {
      handle->reportedHere_ = true;
    } else {
      handle->flushDone_ = true;
    }
  }
  // Nothing completes the send before this returns: the run on this thread, or the completion
  // queued below.
  if (reserve) handle->vdbClient->ReserveLane(handle);
  if (here) return;
  // Completed, or retried, on a pool worker: this thread ends flushes, and may be one that closes
  // tables under the connection's lock. The rows of one report go together, in their order, once
  // the report has reached them all (VektCPut::callBack).
  fs::VektThreadPool::EnqueueHighPriHandle(handle);
}

bool VektDBMutationHandle::BufferHere() {
  // A run after the retry flushes what it buffered, which a worker does.
  if (!bufferable || retryCount != 0 || (mutType != PUT && mutType != DELETEX)) return false;
  // While a stale answer is under way, or retries are pending, a worker puts the row behind them;
  // one that begins before the row is placed refuses it (the fence).
  fs::ClientPutBuffers& buffers = fileClient().putBuffers();
  uint64_t staleEnded = 0;
  if (!buffers.NoStaleAnswerUnderWay(&staleEnded) || vdbClient->laneBusy()) return false;
  // Nor is a row taken ahead of mutations of its table still queued for the pool, nor of a table
  // that this one replaced at its path: they keep their place before it.
  if (vdbClient->hasQueuedMutations(inode().primaryFid(), queuedPath)) return false;
  fs::VektCPut* const put = vektMut->asPut();
  if (put == nullptr) return false;
  fs::VekClient& client = fileClient();
  fs::OpTable table{client, client.TableStateOf(inode())};
  put->setCallBackParam(this);
  put->setCallBackMethod(PutOrDeleteCallBack);
  put->setCallBackState(CallBackState());
  put->setCallBackOnPool(this);
  put->setNext(nullptr);
  // A send from a callback runs on a pool worker, which a tablet's lookup would hold for a round
  // trip with the completions queued behind it: a row whose tablet is not cached goes to the
  // normal pool, whose workers run blocking calls.
  const fs::StaleAnswerFence fence(buffers, staleEnded);
  return fs::bufferRowWithoutWaiting(put, table, buffers, &TakenHere, this,
                                     /*mayLookUp=*/!fs::VektThreadPool::OnWorker());
}

const void* VektDBMutationHandle::CallBackState() const {
  // The handle has virtual functions, so its offsets are an extension that GCC and Clang give.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr size_t kFrom = offsetof(VektDBMutationHandle, mutMtx_);
  constexpr size_t kTo = offsetof(VektDBMutationHandle, takenHere_) + sizeof(takenHere_);
#pragma GCC diagnostic pop
  static_assert(kTo - kFrom ==
                    sizeof(mutMtx_) + sizeof(mutState_) + sizeof(flushErr_) + sizeof(numEnqueues_) +
                        sizeof(numDequeues_) + sizeof(flushDone_) + sizeof(reportExpected_) +
                        sizeof(reportedHere_) + sizeof(requeued_) + sizeof(laneReserved_) +
                        sizeof(laneRun_) + sizeof(retryInLane_) + sizeof(takenHere_),
                "a member between the lock and the last of the completion state");
  static_assert(kTo - kFrom <= 64, "the completion state outgrows what a callback fetches");
  return &mutMtx_;
}

void VektDBMutationHandle::TakenHere(void* param) {
  auto* handle = static_cast<VektDBMutationHandle*>(param);
  handle->vdbClient->countTakenMutation(handle, handle->takenSlot_);
  // The run is over before the report can come, so the report's completion ends the send. Its
  // state for the queue is reset here too. No other thread sees the handle before the buffer
  // that takes the row is sent, and the sending takes that buffer's lock, which is held here or
  // waits for this call to return.
  handle->flushErr_ = 0;
  handle->flushDone_ = false;
  handle->reportedHere_ = false;
  handle->numEnqueues_ = 1;
  handle->numDequeues_ = 1;
  handle->requeued_ = false;
  handle->mutState_ = VDB_DEQUEUE_DONE;
  handle->reportExpected_ = true;
  handle->takenHere_ = true;
}

int VektDBMutationHandle::Run(bool* awaitReport) {
  fs::VekClient& client = fileClient();
  fs::OpTable table{client, client.TableStateOf(inode())};
  const bool flush = !bufferable;
  if (mutType == INCREMENT) {
    auto* inc = dynamic_cast<fs::ApiCommonIncrement*>(vektMut.get());
    return inc != nullptr ? fs::apiCommonIncrement(inc, table, false) : EINVAL;
  }
  auto* put = dynamic_cast<fs::VektCPut*>(vektMut.get());
  if (put == nullptr) return EINVAL;
  if (mutType == APPEND) {
    put->setNeedResult(true);
    return fs::apiCommonAppend(put, table, false, true);
  }
  // The layer skips a put without cells, and no report would follow; an object-store put without
  // cells still goes, with its index instructions.
  if (put->getNumCells() == 0 && !fs::isDeleteType(put->getType()) && !put->IsZSIRequest()) {
    return 0;
  }
  put->setCallBackParam(this);
  put->setCallBackMethod(PutOrDeleteCallBack);
  put->setCallBackState(CallBackState());
  put->setCallBackOnPool(this);
  put->setNext(nullptr);
  {
    const std::lock_guard lock(mutMtx_);
    reportExpected_ = true;
  }
  // The one-row list the put layer takes, kept for the thread's next run so that a run allocates
  // none; a run that a put's report starts on this thread inside the call gets its own.
  thread_local std::vector<fs::ApiCommonPut*> t_puts;
  thread_local bool t_putsInUse = false;
  std::vector<fs::ApiCommonPut*> ownPuts;
  const bool kept = !t_putsInUse;
  std::vector<fs::ApiCommonPut*>& puts = kept ? t_puts : ownPuts;
  t_putsInUse = true;
  puts.assign(1, put);
  // An unbuffered row is sent by this worker, which waits for the reply as a get's does, rather
  // than handed to a flusher whose report would come back through another worker.
  if (flush) t_sending = this;
  const int rc = fs::apiCommonPutOrDelete(
      puts, table, client.putBuffers(), flush, /*shouldBlock=*/false, /*isRowMut=*/false,
      /*taken=*/nullptr, flush ? fs::PutSender::kThisThread : fs::PutSender::kFlushers);
  t_sending = nullptr;
  puts.clear();
  if (kept) t_putsInUse = false;
  // The send ends with whichever outcome came first: a report that came already stands.
  const std::lock_guard lock(mutMtx_);
  if (reportedHere_) {
    reportedHere_ = false;
    return flushErr_;
  }
  if (rc == 0) {
    *awaitReport = true;
    return 0;
  }
  if (reportExpected_) {
    reportExpected_ = false;
  } else {
    *awaitReport = true;
  }
  return rc;
}

void VektDBMutationHandle::doWork() {
  int err = 0;
  {
    std::unique_lock lock(mutMtx_);
    // Queued by the buffer's report: the run only completes the send, whose callback may wait for
    // later mutations.
    if (flushDone_) {
      fs::VektThreadPool::EndTurn();
      RecordState(RPC_FLUSH_DONE, flushErr_, lock);
      return;
    }
  }
  VektDBClientHandle* const client = vdbClient;
  fs::ClientPutBuffers& buffers = fileClient().putBuffers();
  const bool inLane = std::exchange(laneRun_, false);
  bool awaitReport = false;
  if (inLane && std::exchange(retryInLane_, false)) {
    fs::VektCRowConstraint* const rcs[] = {&vektMut->getRowConstraint()};
    err = prepareAgain(rcs, true);
  }
  // Rows reach the table layer in the order they were queued, whichever workers take them, and
  // look at the lane in that order.
  fs::VektThreadPool::TakeTurn();
  while (err == 0) {
    // The rows of a stale answer under way take their places in the lane first. Behind the
    // retries pending, and the mutations sent before this one that wait with them.
    const uint64_t staleEnded = buffers.WaitForStaleAnswers();
    VektDBHandle* next = nullptr;
    if (inLane ? client->YieldLane(this, &next) : client->JoinLaneIfBusy(this, &next)) {
      fs::VektThreadPool::EndTurn();
      RunInLane(next);
      return;
    }
    const ActingUser as(connection(), TableClient());
    err = as.err();
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
      break;
    }
    const fs::StaleAnswerFence fence(buffers, staleEnded);
    err = Run(&awaitReport);
    if (!fence.refused()) break;
    // A stale answer began before the row was placed, which may lie behind its marking: the row
    // was not taken, and looks at the lane again once the answer has taken its places.
    err = 0;
    awaitReport = false;
    // Or its table was found gone from its path meanwhile, and would count the row in none of its
    // buffers: the row goes to the table the path names now, still in its turn, as its stale
    // answer would have sent it.
    if (fence.tableGone()) {
      fs::VektCRowConstraint* const rcs[] = {&vektMut->getRowConstraint()};
      err = prepareAgain(rcs, true);
    }
  }
  // Answered stale inside the run, with no report to come (an increment, an append, or a put that
  // failed before it was sent): its place for the retry is taken before later rows may go, as a
  // report's is.
  const bool staleInRun = err == ESTALE && !awaitReport && retryCount == 0;
  bool reserve = false;
  if (staleInRun) {
    const std::lock_guard lock(mutMtx_);
    reserve = !std::exchange(laneReserved_, true);
  }
  if (reserve) client->ReserveLane(this);
  // Buffered, or sent and answered: later rows may follow.
  fs::VektThreadPool::EndTurn();
  if (staleInRun) {
    if (void (*const held)() = staleRunEndedForTest.load(std::memory_order_acquire)) held();
  }
  if (inLane) RunInLane(client->LaneStepDone());
  // A run after the retry does not leave the row waiting for other rows. The flush waits for the
  // buffers of every table in use: the handles that this worker took with this one go to other
  // workers meanwhile, rather than wait behind it. Its turn and its step of the lane have ended.
  if (err == 0 && retryCount > 0) {
    fs::VektThreadPool::LetOthersTakeTheRest();
    connection().flushInodes();
  }
  setMutationState(awaitReport ? VDB_DEQUEUE_DONE : VDB_DEQUEUE_DONE | RPC_FLUSH_DONE, err);
}

void VektDBMutationHandle::Prefetch(bool deep) const {
  if (deep) {
    if (put_) put_->Prefetch(/*deep=*/true);
    return;
  }
  // For writing: the completion writes the state, the callback slot and the table's hold, and the
  // destroy that most callbacks make writes the rest and ends the handle, all on lines that the
  // sending thread wrote last.
  fs::PrefetchForWrite(this, sizeof(*this));
  PrefetchCHandle();
}

void VektDBMutationHandle::setMutationState(uint32_t state, int err) {
  std::unique_lock lock(mutMtx_);
  RecordState(state, err, lock);
}

void VektDBMutationHandle::RecordState(uint32_t state, int err,
                                       std::unique_lock<std::mutex>& lock) {
  if ((state & VDB_DEQUEUE_DONE) != 0) {
    if (numDequeues_ == 0 || requeued_) {
      ++numDequeues_;
      requeued_ = false;
      const uint64_t seq = sequenceNumber;
      const fs::Fid table = queuedTable;
      lock.unlock();
      vdbClient->dequeueMutation(seq, table);
      lock.lock();
    } else {
      ++numDequeues_;
    }
    if (numDequeues_ == numEnqueues_) mutState_ |= VDB_DEQUEUE_DONE;
  }
  if ((state & RPC_FLUSH_DONE) != 0) {
    mutState_ |= RPC_FLUSH_DONE;
    flushErr_ = err;
  }
  if (mutState_ != (VDB_DEQUEUE_DONE | RPC_FLUSH_DONE)) return;
  // Only one caller sees both bits: the state is reset before the handle runs again.
  mutState_ = INIT_STATE;
  const int outcome = flushErr_;
  lock.unlock();
  Finish(outcome);
}

void VektDBMutationHandle::Finish(int err) {
  VektDBClientHandle* const client = vdbClient;
  if (UseStaleRetry(err, true)) {
    // Counted as queued again until the lane's run of it ends, so that the flushes recorded
    // meanwhile wait for it. The table it counts under is the one it was sent to.
    {
      const std::lock_guard lock(mutMtx_);
      ++numEnqueues_;
      mutState_ = INIT_STATE;
      flushDone_ = false;
      reportExpected_ = false;
      reportedHere_ = false;
      requeued_ = true;
      laneReserved_ = false;
      retryInLane_ = true;
      takenHere_ = false;
    }
    client->requeueMutation(sequenceNumber, queuedTable, queuedPath);
    RunInLane(client->LaneReady(this));
    if (void (*const queued)() = staleRetryQueuedForTest.load(std::memory_order_acquire)) queued();
    return;
  }
  if (std::exchange(laneReserved_, false)) RunInLane(client->LeaveLane(this));
  // A failure is called back without a result, which a caller would not know to destroy; a put
  // whose write failed still has the one its flush made.
  VektDBResultHandle* result = nullptr;
  if (fs::VektCResult* const made = vektMut->getResult(); made != nullptr) {
    vektMut->resetResult();
    if (err == 0) {
      // In the room the row was made with, when it has one; it keeps the mutation's hold on the
      // table, which the completion would give back.
      result = new (fs::ResultBlock::Of(made))
          VektDBResultHandle(VektDBResultHandle::AdoptHold{}, vdbClient, vdbInode, made);
      vdbInode = nullptr;
      // A result the caller cannot be given a handle for is not made.
      if (!result->Publish(CKind::kResult)) {
        delete result;
        result = nullptr;
      }
    } else {
      delete made;
    }
  }
  complete(mutCb, Table::kRelease, err, CHandleOf(vdbClient), cHandle(), CHandleOf(result),
           userContext);
}

}  // namespace vekt::db
