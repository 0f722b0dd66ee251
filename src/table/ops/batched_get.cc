/*
 * Answers many gets in few RPCs. Keys are copied in request order into ops, each for one tablet.
 * The first op stays on the calling thread and later ones go to flushers; an Executor sends each
 * op and asks moved or oversized rows again in split ops. A good row leaves its request a slot,
 * the op and row number, from which the calling thread sets the results once the executors are
 * done and if no error was recorded. The executors share one BatchedGetState, whose error stops
 * them before their next send.
 */
#include "table/ops/batched_get.h"

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/arena.h"
#include "base/string_ref.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "file/writeback/write_queue.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_rows.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A 101st key for the same tablet opens a new op, both when requests are batched and when split
// ops are filled.
constexpr int kMaxKeysPerGet = 100;

// One get RPC: keys of one tablet, each with the index of its request.
struct BatchedGetOp {
  // Runs parallel to the keys of getReq and so to the rows of the reply: getIdxs[k] is the
  // position in the caller's vector of the request behind row k. Add an entry with each key, since
  // rows are matched by position alone.
  std::vector<int> getIdxs;
  GetRequest getReq;
  GetResponse getResp;
  TabletEntry tablet;
  // Passed to DBGetRPC with each send and read again by setResult at the end of the call, so it
  // must last as long as the op.
  iovec iov = {};
  Arena* allocator = nullptr;
};

// One call. Lives on the caller's stack until every executor has finished.
struct BatchedGetState {
  BatchedGetState(OpTable& t, const std::vector<ApiCommonGet*>& g)
      : table(t), gets(g), name(t.name()), isJson(t.isJson()) {}

  OpTable& table;
  const std::vector<ApiCommonGet*>& gets;
  const std::string name;
  const bool isJson;
  // Counts the ops given to an executor. A split op is not counted, because it runs inside the Run
  // of the op it came from.
  OutstandingWork work;
  ArenaChain arenas{ClientCounters().stgaalloc};
  // Written by any executor; a later error replaces an earlier one.
  std::atomic<int> error = 0;
  std::atomic<bool> updateSchema = false;

  // Callers keep the raw pointer in queues and request slots; the op stays at that address until
  // the state is destroyed.
  BatchedGetOp* NewOp() {
    auto op = std::make_unique<BatchedGetOp>();
    op->allocator = arenas.NewArena();
    const std::lock_guard lock(opsMutex_);
    return ops_.emplace_back(std::move(op)).get();
  }

 private:
  // Executors add split ops while the calling thread may still be batching, so additions to ops_
  // need the lock.
  std::mutex opsMutex_;
  std::deque<std::unique_ptr<BatchedGetOp>> ops_;  // Every op of the call, split ops too.
};

// Any nonzero value means failure, whatever its sign: row statuses are stored negated, RPC and
// lookup errors as they come.
void RecordError(BatchedGetState& state, int err) { state.error.store(err); }

// Appends row `k` of `from` to `to`, as the same request.
void CopyKey(const BatchedGetOp& from, int k, BatchedGetOp& to) {
  const GetRequest_Row& row = from.getReq.keys(k);
  GetRequest_Row& copy = *to.getReq.add_keys();
  copy.set_key(row.key());
  *copy.mutable_constraint() = row.constraint();
  if (row.has_filter()) *copy.mutable_filter() = row.filter();
  // Keeps the tie to the request: if request 7 was row 2 of the old op and becomes row 0 of the
  // split, getIdxs[0] is 7 there, and a good reply sets its slot to the split and row 0.
  to.getIdxs.push_back(from.getIdxs[k]);
}

// Runs one op and the split ops its replies call for, one after the other, on this thread.
class Executor {
 public:
  explicit Executor(BatchedGetState& state) : state_(state) {}

  // A finished op leaves the queue before the split still open joins it. When Step fails, its op
  // is still at the front, so the number of ops traced at the end includes it.
  void Run(BatchedGetOp* first) {
    queue_.push_back(first);
    while (!queue_.empty() && Step(queue_.front())) {
      queue_.pop_front();
      if (split_ != nullptr) {
        VEKT_TRACE(ApiCommon, Debug,
                   "Finish current ops, retry splitOp, for table %s, add %lld rows to ops",
                   state_.name, split_->getReq.keys_size());
        queue_.push_back(std::exchange(split_, nullptr));
      }
    }
    if (split_ != nullptr) {
      VEKT_TRACE(ApiCommon, Err, "Failed to return %lld rows in splitOp in this get callback",
                 split_->getReq.keys_size());
    }
    if (!queue_.empty()) {
      VEKT_TRACE(ApiCommon, Err, "Failed to return %lld gets in ops in this get callback",
                 queue_.size());
    }
  }

 private:
  // False to stop, with the error recorded. Sends `op` until its tablet holds still.
  bool Step(BatchedGetOp* op) {
    OpTable& table = state_.table;
    int err = 0;
    // Repeats only for ESTALE with a changed tablet. If the fresh lookup names the tablet just
    // tried, the loop ends with err still ESTALE, which is recorded below like other RPC errors.
    while (true) {
      // Read before every send, so that a failure in one executor keeps the others from starting
      // more requests.
      if (const int seen = state_.error.load()) {
        VEKT_TRACE(ApiCommon, Err, "Some BatchedGetOp thread hit an error: %s(%lld)",
                   STRERROR(seen), seen);
        return false;
      }
      op->getReq.set_schemaversion(table.schemaVersion());
      VEKT_TRACE(ApiCommon, Debug, "DBGetRPC for table %s, send rpc with (%lld) keys", state_.name,
                 op->getReq.keys_size());
      // Copied because the lookup below overwrites op->tablet, and the old and new tablets must be
      // compared.
      const Fid sentTo = op->tablet.fid();
      op->getResp.Clear();
      err = DBGetRPC(table.core, table.ref(), sentTo, &op->getReq, &op->getResp, &op->iov,
                     op->allocator);
      if (op->getResp.schemaversionold()) state_.updateSchema = true;
      if (err != ESTALE) break;
      // One key stands for the op, whose keys were grouped by tablet. Index 0 exists, since an op
      // is run only after a row was added.
      const std::string firstKey = op->getReq.keys(0).key();
      table.state.InvalidateTabletEntry(op->tablet);
      if (const int lookupErr = table.state.GetTabletEntry(firstKey, &op->tablet)) {
        VEKT_TRACE(ApiCommon, Err,
                   "DBGetRPC for table %s received rpc with ESTALE error, refresh with "
                   "GetTabletEntry failed",
                   state_.name);
        RecordError(state_, lookupErr);
        return false;
      }
      if (op->tablet.fid() == sentTo) break;
      VEKT_TRACE(ApiCommon, Debug,
                 "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
                 state_.name);
    }
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        VEKT_TRACE(ApiCommon, Err,
                   "Cannot perform get operation since the bulkload attribute is set on the table");
      }
      VEKT_TRACE(ApiCommon, Err, "Error in DBGetRPC for table %s, error: %s(%lld)", state_.name,
                 STRERROR(err), err);
      RecordError(state_, err);
      return false;
    }
    const int rows = op->getResp.rows_size();
    // With a different number of rows, no row could be tied to its request by position, so the
    // whole reply is refused.
    if (rows != op->getReq.keys_size()) {
      VEKT_TRACE(ApiCommon, Err,
                 "Invalid response size from server for table %s. Requested %lld rows, but "
                 "received %lld responses",
                 state_.name, op->getReq.keys_size(), rows);
      RecordError(state_, -EINVAL);
      return false;
    }
    TryTimer decoding;
    decoding.Start();
    ClientCounters().getnumrows += static_cast<uint64_t>(rows);
    int tooBig = 0;
    // If all 3 of 3 rows are too big, a retry would gain nothing and the call fails. If 2 of 3
    // are, those two go to a split op, where they have the reply to themselves.
    for (const GetResponse_Row& row : op->getResp.rows()) tooBig += row.row_status() == EFBIG;
    if (tooBig == rows) {
      VEKT_TRACE(ApiCommon, Err,
                 "Row too big to fit in single request for table %s. Requested rows %lld",
                 state_.name, rows);
      RecordError(state_, -EFBIG);
      return false;
    }
    VEKT_TRACE(ApiCommon, Debug, "Got rows  = %lld large rows = %lld", rows, tooBig);
    for (int k = 0; k < rows; ++k) {
      const int status = op->getResp.rows(k).row_status();
      const int r = op->getIdxs[k];
      if (status == 0) {
        // Needs no lock, since a request's index stays with one executor even when its row moves
        // to a split op.
        state_.gets[r]->setBatchOp(op, k);
      } else if (status == ENODEV || status == EFBIG || status == ERANGE) {
        if (!MoveKey(*op, k, status)) return false;
      } else if (status == EINVAL && state_.isJson) {
        VEKT_TRACE(ApiCommon, Err, "Got EINVAL for json table, go to retry ");
        // The row is not asked again here: the whole call ends with EAGAIN, and the retry is left
        // to the caller.
        RecordError(state_, EAGAIN);
        return false;
      } else {
        VEKT_TRACE(ApiCommon, Err,
                   "get op failed for table %s with error on key = %s in row = %lld, status = "
                   "%lld err = %lld",
                   state_.name, PrintableKey(op->getReq.keys(k).key()).c_str(), r, status, -status);
        RecordError(state_, -status);
        return false;
      }
    }
    if (const int64_t millis = decoding.SlowMillis(); millis >= 0) {
      VEKT_TRACE(ApiCommon, Err,
                 "Get() decoding for table %s with fid %llu.%llu.%llu, tablet %llu.%llu.%llu "
                 "numRows %lld, took %lld ms",
                 state_.name, VEKT_FID(table.inode().primaryFid()), VEKT_FID(op->tablet.fid()),
                 rows, millis);
    }
    return true;
  }

  // Row `k` of `op` is to be asked again, of the tablet that now holds it (ERANGE) or of the same
  // one. False to stop, with the error recorded.
  bool MoveKey(BatchedGetOp& op, int k, int status) {
    const std::string& key = op.getReq.keys(k).key();
    const int r = op.getIdxs[k];
    const PrintableKey shown(key);
    VEKT_TRACE(ApiCommon, Debug,
               "Get returned ERANGE/EFBIG/ErrContainerNotOnNode for table %s, key = %s row = "
               "%lld, status = %lld",
               state_.name, shown.c_str(), r, status);
    // The open split takes the key if its tablet holds it and it has fewer than 100 rows, so that
    // several failed rows share one retry.
    if (split_ != nullptr && split_->tablet.Holds(key) &&
        split_->getReq.keys_size() < kMaxKeysPerGet) {
      CopyKey(op, k, *split_);
      VEKT_TRACE(ApiCommon, Debug,
                 "Add get with error ERANGE/EFBIG/ErrContainerNotOnNode to back to splitOp for "
                 "retry, table %s, key = %s row = %lld, status = %lld",
                 state_.name, shown.c_str(), r, status);
      return true;
    }
    if (split_ != nullptr) {
      VEKT_TRACE(ApiCommon, Info,
                 "Add existing splitOp back to ops for retry for table %s with %lld rows ",
                 state_.name, split_->getReq.keys_size());
      // Queueing closes the split to further rows; it runs after the ops already waiting.
      queue_.push_back(std::exchange(split_, nullptr));
    }
    BatchedGetOp* split = state_.NewOp();
    if (op.getReq.has_isreplop()) split->getReq.set_isreplop(op.getReq.isreplop());
    // The user is the caller's, not this flusher's.
    *split->getReq.mutable_creds() = op.getReq.creds();
    VEKT_TRACE(ApiCommon, Debug, "Creat a new splitOp for table %s with start index %lld",
               state_.name, r);
    if (status == ERANGE) {
      // The old entry is dropped first, so that the lookup does not simply find the tablet that
      // has just answered ERANGE.
      state_.table.state.InvalidateTabletEntry(op.tablet);
      if (const int err = state_.table.state.GetTabletEntry(key, &split->tablet)) {
        VEKT_TRACE(ApiCommon, Err,
                   "get ERANGE error for table %s, during new splitOp creation, return failure",
                   state_.name);
        RecordError(state_, err);
        return false;
      }
    } else {
      split->tablet = op.tablet;
    }
    CopyKey(op, k, *split);
    // Set last, so that split_ never names an op without a tablet or a row, even when the lookup
    // fails.
    split_ = split;
    VEKT_TRACE(ApiCommon, Debug,
               "Add get ops previously failed with error ERANGE/EFBIG/ErrContainerNotOnNode back "
               "to splitOp for table %s, key = %s row = %lld, status = %lld",
               state_.name, shown.c_str(), r, status);
    return true;
  }

  BatchedGetState& state_;
  std::deque<BatchedGetOp*> queue_;
  BatchedGetOp* split_ = nullptr;
};

// Allocated by Dispatch and deleted by the callback. It only points to the state and the op, which
// the state owns.
struct Job {
  BatchedGetState* state;
  BatchedGetOp* op;
};

void RunOp(BatchedGetState& state, BatchedGetOp* op) {
  // The Executor is a temporary and is gone before Done. After Done the state must not be touched,
  // because the calling thread may wake and destroy it.
  Executor(state).Run(op);
  state.work.Done();
}

void BatchedGetCB(JNIEnv_* /*env*/, void* arg, int /*e*/) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  RunOp(*job->state, job->op);
}

// Hands `op` to a flusher; the calling thread never waits on the request itself.
void Dispatch(BatchedGetState& state, BatchedGetOp* op) {
  // Counted before scheduling; otherwise the callback could finish first and Wait could miss the
  // op.
  state.work.Add();
  WriteQueue& queue = g_WriteQueue();
  if (queue.IsFull()) queue.Wait();
  queue.ScheduleAsyncRequest(BatchedGetCB, new Job{&state, op})->Free(nullptr);
}

}  // namespace

int BatchedGet(const std::vector<ApiCommonGet*>& vektGets, bool shouldFlush, OpTable& table,
               Arena* userArena, bool isChangelog, const std::function<BorrowedGet(size_t)>& borrow,
               const std::function<void(const BorrowedGet&)>& encoded) {
  BatchedGetState state(table, vektGets);
  const bool isRunnel = table.isRunnel();
  TryTimer batching;
  batching.Start();
  VEKT_TRACE(ApiCommon, Debug, "-- Enter API get == table %s, numRows = %lld", state.name,
             vektGets.size());
  // A request's slot names an op of this call only.
  for (ApiCommonGet* get : vektGets) get->setBatchOp(nullptr, -1);

  // With 250 keys of one tablet the ops have 100, 100 and 50 rows. The first becomes heldBack when
  // the second is opened, the second is dispatched when the third is opened, and the third is
  // dispatched after the loop.
  BatchedGetOp* current = nullptr;
  BatchedGetOp* heldBack = nullptr;
  for (size_t nr = 0; nr < vektGets.size(); ++nr) {
    // Each loan is passed to encoded exactly once, on the failure paths too, since that is where
    // it is released or kept for later.
    const BorrowedGet taken = borrow(nr);
    if (taken.key == nullptr) {
      // A request that could not lend its key (its adapter found no room for it): nothing of this
      // call is sent, as for a tablet that cannot be found.
      VEKT_TRACE(ApiCommon, Err, "A get of table %s without a key, row# %lld", state.name, nr);
      encoded(taken);
      RecordError(state, ENOMEM);
      current = heldBack = nullptr;
      break;
    }
    const std::string_view key = taken.key->view();
    if (shouldFlush) {
      if (const int err = FlushRange(table, key)) {
        VEKT_TRACE(ApiCommon, Err,
                   "Failed to flush buffered puts for table %s, in range/key=%s, error = %lld",
                   state.name, PrintableKey(key).c_str(), err);
      }
    }
    int err = 0;
    // Only the current op is considered, not earlier ones: keys that fall in tablets A, B, A make
    // three ops, while sorted keys make the fewest.
    if (current == nullptr || current->getReq.keys_size() >= kMaxKeysPerGet ||
        !current->tablet.Holds(key)) {
      if (current != nullptr) {
        // The first op runs on this thread, after the others have been handed out.
        if (heldBack == nullptr) {
          heldBack = current;
        } else {
          Dispatch(state, current);
        }
      }
      current = state.NewOp();
      err = table.core.AddCredentials(current->getReq.mutable_creds());
      if (isChangelog) current->getReq.set_isreplop(true);
      // Done once per op; later keys are tested against this entry with Holds. After a credentials
      // error it is skipped, and no row is added.
      if (err == 0) err = table.state.GetTabletEntry(key, &current->tablet);
    }
    if (err == 0) {
      GetRequest_Row& row = *current->getReq.add_keys();
      // Key, constraint and filter are all written into the request here, so the op needs nothing
      // from the loan once encoded has run.
      row.set_key(key.data(), key.size());
      taken.rc->encodeRowConstraintMsg(row.mutable_constraint(), state.isJson, isRunnel);
      if (taken.filter != nullptr) *row.mutable_filter() = *taken.filter;
      current->getIdxs.push_back(static_cast<int>(nr));
    }
    encoded(taken);
    if (err != 0) {
      // Neither this op nor the one held back is sent; those handed out run to their end.
      RecordError(state, err);
      current = heldBack = nullptr;
      break;
    }
  }
  // The trace reads current's tablet, and current is null after an error or for an empty batch.
  if (const int64_t millis = batching.SlowMillis(); millis >= 0 && current != nullptr) {
    VEKT_TRACE(ApiCommon, Err,
               "Get() batching for table %s with fid %llu.%llu.%llu, tablet %llu.%llu.%llu took "
               "%lld ms",
               state.name, VEKT_FID(table.inode().primaryFid()), VEKT_FID(current->tablet.fid()),
               millis);
  }

  // With a single op nothing is dispatched and it runs here. After a batching error, or with no
  // requests, this stays null.
  BatchedGetOp* here = current;
  if (heldBack != nullptr) {
    Dispatch(state, current);
    here = heldBack;
  }
  if (here != nullptr) {
    // RunOp always calls Done, so the op run here must be counted as well.
    state.work.Add();
    RunOp(state, here);
  }
  // Needed after an error too: dispatched jobs point into the state on this stack.
  state.work.Wait();

  // Results are set only when every row was answered, and by this thread alone, so setResult and
  // userArena see no concurrent use from this call.
  if (state.error.load() == 0) {
    for (ApiCommonGet* get : vektGets) {
      const auto* op = static_cast<const BatchedGetOp*>(get->getBatchOp());
      const int k = get->getBatchIdx();
      if (op == nullptr || k == -1) continue;
      if (const int err = get->setResult(&op->iov, op->getResp.rows(k), state.isJson,
                                         table.schemaVersion(), userArena)) {
        RecordError(state, err);
      }
    }
  }
  const int result = state.error.load();
  // On success the arena chain goes to the first request, which then stands for the memory of the
  // whole batch. An empty batch has no request to carry it, so it is freed here, as after an
  // error.
  if (result == 0 && !vektGets.empty()) {
    vektGets.front()->setAllocator(reinterpret_cast<uint64_t>(state.arenas.Release()));
  } else {
    state.arenas.Free();
  }
  // Executors only raise the flag; the refresh happens once, after they have finished, whether or
  // not the call succeeded.
  if (state.updateSchema) RefreshSchema(table);
  VEKT_TRACE(ApiCommon, Debug, "-- Exit API Get -- table %s, error = %lld", state.name, result);
  return result;
}

int apiCommonGet(const std::vector<ApiCommonGet*>& vektGets, bool shouldFlush, OpTable& table,
                 Arena* userArena, bool isChangelog, bool vektGetsFreeMem) {
  // Holds the loans when vektGetsFreeMem is false; they are then released only after BatchedGet
  // returns, also when it fails. When it is true, each loan is released as soon as its row is
  // encoded, so that a large batch does not hold them all at once.
  std::vector<BorrowedGet> kept;
  const int err = BatchedGet(
      vektGets, shouldFlush, table, userArena, isChangelog,
      [&](size_t nr) {
        ApiCommonGet* get = vektGets[nr];
        BorrowedGet taken{.get = get};
        taken.filter = get->getFilterMsg();
        taken.key = get->getKey();
        taken.rc = get->getRowConstraint();
        return taken;
      },
      [&](const BorrowedGet& taken) {
        if (vektGetsFreeMem) {
          taken.Release();
        } else {
          kept.push_back(taken);
        }
      });
  for (const BorrowedGet& taken : kept) taken.Release();
  return err;
}

}  // namespace vekt::fs
