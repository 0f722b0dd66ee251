/*
 * Reads many rows with few RPCs by packing keys of several tablets into one request per file
 * server. The calling thread groups keys into runs of one tablet and runs into server requests,
 * sends these through the write queue and itself, and waits. The code behind each RPC marks the
 * rows that arrived on their request objects and lists the others as failed. Back on the calling
 * thread, marked rows become results, failed ones are read again with BatchedGet, and the reply
 * arenas end in one chain. The outcome is read only after the wait.
 */
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/arena.h"
#include "base/iov_array.h"
#include "base/string_ref.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/writeback/write_queue.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_rows.h"
#include "table/ops/batched_get.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kMaxKeysPerServerRequest = 100;

// A file server's connections, which its server requests take in turn.
struct ServerConnections {
  std::span<RpcBinding* const> bindings;
  std::atomic<uint8_t> next;

  RpcBinding* Take() {
    if (bindings.empty()) return nullptr;
    // The increment is atomic, so requests on several threads can share the counter. From 7 with 3
    // connections the turns are 8 % 3 = 2, then 0, then 1.
    const uint8_t at = ++next;
    return bindings[at % bindings.size()];
  }
};

// One run of consecutive keys of one tablet: one GetRequest of a server request.
struct SingleGet {
  // Index in the caller's vector for each key, in the order the keys were added. A request without
  // a key leaves a gap: requests 0, 1 and 3 of a run give {0, 1, 3}, so row 2 of the response
  // belongs to request 3.
  std::vector<int> getIdxs;
  int position = 0;  // In the server request's `requests` and `responses`.
  TabletEntry tablet;
  const GetResponse* getResp = nullptr;
  iovec iov = {};
};

// One RPC to one file server. Its keys share one projection and one filter.
struct MultiTabletGetOp {
  MultiTabletGetRequest request;
  MultiTabletGetResponse reply;
  std::deque<SingleGet> singles;
  Arena* allocator = nullptr;
  ServerConnections* server = nullptr;
  IovArray parts;
  int totalRows = 0;
  std::string constraintBytes;  // What its keys share, serialised.
  std::string filterBytes;
};

// Server requests with room for keys of one server, projection and filter.
using ChainKey = std::tuple<RpcBinding* const*, size_t, std::string, std::string>;

struct MultiTabletGetState {
  MultiTabletGetState(OpTable& t, const std::vector<ApiCommonGet*>& g)
      : table(t), gets(g), name(t.name()), isJson(t.isJson()) {}

  OpTable& table;
  const std::vector<ApiCommonGet*>& gets;
  const std::string name;
  const bool isJson;
  OutstandingWork work;
  ArenaChain arenas{ClientCounters().mtgaalloc};
  std::atomic<int> error = 0;  // The last recorded; any forces the fall-back.
  std::atomic<bool> updateSchema = false;

  std::deque<std::unique_ptr<MultiTabletGetOp>> ops;  // In the order they were opened.
  std::map<ChainKey, MultiTabletGetOp*> open;         // The last of each chain.
  std::map<std::pair<RpcBinding* const*, size_t>, std::unique_ptr<ServerConnections>> servers;

  void SetError(int err) {
    // Zero is ignored, so a later success cannot clear a recorded failure. The values mix positive
    // and negative errors, which is enough because they are only compared with zero.
    if (err != 0) error.store(err);
  }
  // Goes together with SetError: the failed indexes are looked at only when an error is recorded,
  // so a Fail alone would leave the row unread.
  void Fail(int nr) {
    const std::lock_guard lock(failedMutex_);
    failed_.push_back(nr);
  }
  std::vector<int> TakeFailed() {
    const std::lock_guard lock(failedMutex_);
    return std::move(failed_);
  }

 private:
  std::mutex failedMutex_;
  std::vector<int> failed_;  // Request indexes to read again, in the order they failed.
};

void FailAll(MultiTabletGetState& state, const SingleGet& single) {
  for (const int r : single.getIdxs) state.Fail(r);
}

// Sends one server request and sorts its outcome, on a flusher or on the calling thread. A failed
// RPC or a wrong response count fails every key, a bad response fails its run, and a bad row
// status fails that row alone. Different calls touch different request objects, so setBatchOp
// needs no lock.
void MultiTabletGetCB(MultiTabletGetState& state, MultiTabletGetOp& op) {
  OpTable& table = state.table;
  VEKT_TRACE(ApiCommon, Debug, "DBMultiTableGetRPC for table %s, send rpc with (%lld) keys",
             state.name, op.totalRows);
  const int err = DBMultiTabletGetRPC(table.core, table.ref(), &op.request, &op.reply, &op.parts,
                                      op.allocator, op.server->Take());
  if (op.reply.schemaversionold()) state.updateSchema = true;
  uint64_t rows = 0;
  const int expected = op.request.requests_size();
  if (err != 0) {
    if (err == ENOSYS) {
      VEKT_TRACE(ApiCommon, Debug, "Error in DBMultiTabletGetRPC for table %s error: %s (%lld)",
                 state.name, STRERROR(err), err);
    } else {
      VEKT_TRACE(ApiCommon, Err, "Error in DBMultiTabletGetRPC for table %s error: %s (%lld)",
                 state.name, STRERROR(err), err);
    }
    state.SetError(err);
    for (const SingleGet& single : op.singles) FailAll(state, single);
  } else if (op.reply.responses_size() != expected || op.parts.niovs() != expected) {
    // Responses are matched to requests by position: with any other count none can be.
    VEKT_TRACE(ApiCommon, Err,
               "Response size from server for table %s. Req %lld rows, Rcvd %lld responses "
               "status %d",
               state.name, expected, op.reply.responses_size(), 0);
    state.SetError(-EINVAL);
    for (const SingleGet& single : op.singles) FailAll(state, single);
  } else {
    TryTimer decoding;
    decoding.Start();
    VEKT_TRACE(ApiCommon, Debug, "Number of responses %d", op.reply.responses_size());
    for (SingleGet& single : op.singles) {
      const GetRequest& sent = op.request.requests(single.position);
      const GetResponse& got = op.reply.responses(single.position);
      single.getResp = &got;
      // Rows are matched to keys by position too, so a run with another number of rows is given up
      // as a whole, while the other runs of the reply are still used.
      if (got.status() != 0 || got.rows_size() != sent.keys_size()) {
        VEKT_TRACE(ApiCommon, Err,
                   "Response size from server for table %s. Req %lld rows, Rcvd %lld responses "
                   "status %d",
                   state.name, sent.keys_size(), got.rows_size(), got.status());
        state.SetError(got.status() != 0 ? got.status() : -EINVAL);
        FailAll(state, single);
        continue;
      }
      single.iov = *op.parts.iov(single.position);
      for (int k = 0; k < got.rows_size(); ++k) {
        const int r = single.getIdxs[k];
        const int status = got.rows(k).row_status();
        if (status == 0) {
          // The pointer stays good until the results are built: singles is a deque that no longer
          // grows, and its owner lives in the state until the call returns.
          state.gets[r]->setBatchOp(&single, k);
          VEKT_TRACE(ApiCommon, Debug,
                     "oneGetOp %d mget %d Resp %d row %d setting iov base %d len %d",
                     static_cast<void*>(&single), r, single.position, k, single.iov.iov_base,
                     single.iov.iov_len);
          continue;
        }
        if (status == EFBIG || status == ERANGE) {
          VEKT_TRACE(ApiCommon, Debug,
                     "multiget op failed for table %s with error on key %s in row = %lld, status "
                     "= %lld err = %lld",
                     state.name, PrintableKey(sent.keys(k).key()).c_str(), r, status, -status);
        } else {
          VEKT_TRACE(ApiCommon, Err,
                     "multiget op failed for table %s with error on key %s in row = %lld, status "
                     "= %lld err = %lld",
                     state.name, PrintableKey(sent.keys(k).key()).c_str(), r, status, -status);
        }
        state.SetError(-status);
        state.Fail(r);
      }
      // Counts the rows of each accepted response, those with a failing status included.
      rows += static_cast<uint64_t>(got.rows_size());
    }
    if (const int64_t millis = decoding.SlowMillis(); millis >= 0) {
      VEKT_TRACE(ApiCommon, Err,
                 "MultiTabletGet() decoding for table %s with fid %llu.%llu.%llu , numRows %lld, "
                 "took %lld ms",
                 state.name, VEKT_FID(table.inode().primaryFid()), rows, millis);
    }
  }
  ClientCounters().multitabletgetnumrows += rows;
  VEKT_TRACE(ApiCommon, Debug, "Decrementing outstanding rpc for mgop %d\n",
             static_cast<void*>(&op));
  // Must stay the last use of the state and the op: once the count reaches zero, the calling
  // thread may return from Wait and destroy both.
  state.work.Done();
}

struct MultiTabletJob {
  MultiTabletGetState* state;
  MultiTabletGetOp* op;
};

void RunJob(JNIEnv_* /*env*/, void* arg, int /*e*/) {
  // Only the job itself is owned here. The state and the op belong to the calling thread, which
  // waits for this run to finish.
  std::unique_ptr<MultiTabletJob> job(static_cast<MultiTabletJob*>(arg));
  MultiTabletGetCB(*job->state, *job->op);
}

// The server request for a key of `tablet` with this projection and filter; null with the error
// recorded and the request failed when the server cannot be found.
MultiTabletGetOp* ServerRequestFor(MultiTabletGetState& state, const TabletEntry& tablet,
                                   const RowConstraint& constraint, const FilterMsg* filter,
                                   const std::string& constraintBytes,
                                   const std::string& filterBytes) {
  ClientCore& core = state.table.core;
  const uint32_t cid = tablet.fid().cid;
  int err = 0;
  const std::span<RpcBinding* const> bindings = core.GetCidCache().GetAllBindings(cid, true, &err);
  if (err != 0) {
    VEKT_TRACE(ApiCommon, Err, "Error from GetAllBindings error: cid %d", cid);
    state.SetError(err);
    return nullptr;
  }
  // The address and length of the connection list stand for the server, so containers that yield
  // the same list share a request. A full request is not reused: 250 keys with one list,
  // projection and filter make requests of 100, 100 and 50.
  const ChainKey key{bindings.data(), bindings.size(), constraintBytes, filterBytes};
  auto found = state.open.find(key);
  if (found != state.open.end() && found->second->totalRows < kMaxKeysPerServerRequest) {
    return found->second;
  }
  // Shared by all requests to this server, whatever their projection or filter, so that they
  // rotate over one set of connections.
  std::unique_ptr<ServerConnections>& server = state.servers[{bindings.data(), bindings.size()}];
  if (!server) {
    server = std::make_unique<ServerConnections>();
    server->bindings = bindings;
    server->next = static_cast<uint8_t>(core.GetCidCache().ConnectionHashKey(cid));
  }
  auto op = std::make_unique<MultiTabletGetOp>();
  // Done before the arena is made and the op is filed, so a failure here drops the op and leaves
  // nothing half-built in ops or open.
  if (const int credsErr = core.AddCredentials(op->request.mutable_creds())) {
    state.SetError(credsErr);
    return nullptr;
  }
  // The chain keeps ownership; the op only borrows the arena for its reply.
  op->allocator = state.arenas.NewArena();
  op->server = server.get();
  if (filter != nullptr) *op->request.mutable_filter() = *filter;
  *op->request.mutable_constraint() = constraint;
  op->request.set_schemaversion(state.table.schemaVersion());
  op->constraintBytes = constraintBytes;
  op->filterBytes = filterBytes;
  MultiTabletGetOp* made = state.ops.emplace_back(std::move(op)).get();
  // Takes the place of a full request in the map; that one stays in ops and is still sent.
  state.open[key] = made;
  return made;
}

}  // namespace

// Returns 0 or the first error of a setResult or of the fall-back. Errors met while batching or
// sending are not returned themselves: they only decide that the fall-back runs.
int apiCommonMultiTabletGet(const std::vector<ApiCommonGet*>& vektGets, bool shouldFlush,
                            OpTable& table, Arena* userArena) {
  if (table.isRunnel()) return -EOPNOTSUPP;
  MultiTabletGetState state(table, vektGets);
  TryTimer batching;
  batching.Start();
  VEKT_TRACE(ApiCommon, Debug, "-- Enter API MultiTablet get == table %s, numRows = %lld",
             state.name, vektGets.size());
  // Clears marks left from earlier use, since a request that still has no mark after the RPCs is
  // taken as not answered.
  for (ApiCommonGet* get : vektGets) get->setBatchOp(nullptr, -1);

  std::vector<BorrowedGet> borrowed(vektGets.size());
  SingleGet* single = nullptr;
  MultiTabletGetOp* current = nullptr;
  for (size_t nr = 0; nr < vektGets.size(); ++nr) {
    ApiCommonGet* get = vektGets[nr];
    BorrowedGet& taken = borrowed[nr];
    taken.get = get;
    taken.key = get->getKey();
    taken.filter = get->getFilterMsg();
    if (taken.key == nullptr) {
      // Left to the batched get, which answers it.
      taken.rc = get->getRowConstraint();
      state.SetError(ENOMEM);
      state.Fail(static_cast<int>(nr));
      continue;
    }
    const std::string_view key = taken.key->view();
    if (shouldFlush) {
      // The read goes on after a failed flush.
      if (const int err = FlushRange(table, key)) {
        VEKT_TRACE(ApiCommon, Err,
                   "Failed to flush buffered puts for table %s, in range/key=%s, error = %lld",
                   state.name, PrintableKey(key).c_str(), err);
      }
    }
    taken.rc = get->getRowConstraint();
    RowConstraint constraint;
    // The last argument is false because a stream's table was turned away at the top.
    taken.rc->encodeRowConstraintMsg(&constraint, state.isJson, false);
    const std::string constraintBytes = constraint.SerializeAsString();
    // A filter that serialises to nothing is still a filter.
    const std::string filterBytes = taken.filter ? "f" + taken.filter->SerializeAsString() : "";

    // A key joins the current run only if it shares its tablet, its projection and its filter.
    const bool joins = single != nullptr && single->tablet.Holds(key) &&
                       current->totalRows < kMaxKeysPerServerRequest &&
                       current->constraintBytes == constraintBytes &&
                       current->filterBytes == filterBytes;
    if (!joins) {
      // Needed for the failure paths below: ServerRequestFor may leave current null, and the next
      // key's test reads current whenever single is set.
      single = nullptr;
      TabletEntry tablet;
      if (const int err = table.state.GetTabletEntry(key, &tablet)) {
        VEKT_TRACE(ApiCommon, Err, "Error fetching tablet entry");
        state.SetError(err);
        state.Fail(static_cast<int>(nr));
        continue;
      }
      current =
          ServerRequestFor(state, tablet, constraint, taken.filter, constraintBytes, filterBytes);
      if (current == nullptr) {
        state.Fail(static_cast<int>(nr));
        continue;
      }
      // Only neighbours share a run: keys of tablets A, A, B, A that go to one server request make
      // three runs, at positions 0, 1 and 2.
      single = &current->singles.emplace_back();
      single->tablet = std::move(tablet);
      // Read before add_requests, so the old size is the index of the entry that the next line
      // adds.
      single->position = current->request.requests_size();
      single->tablet.fid().CopyTo(current->request.add_requests()->mutable_tablet());
    }
    current->request.mutable_requests(single->position)
        ->add_keys()
        ->set_key(key.data(), key.size());
    // Appended in step with add_keys, which is what lets row k of the response find its request.
    single->getIdxs.push_back(static_cast<int>(nr));
    ++current->totalRows;
  }
  if (const int64_t millis = batching.SlowMillis(); millis >= 0) {
    VEKT_TRACE(ApiCommon, Err,
               "MultiTabletGet() batching for table %s with fid %llu.%llu.%llu took %lld ms",
               state.name, VEKT_FID(table.inode().primaryFid()), millis);
  }

  // Every server request but the first goes to a flusher; the first runs here.
  WriteQueue& queue = g_WriteQueue();
  for (size_t i = 1; i < state.ops.size(); ++i) {
    MultiTabletGetOp* op = state.ops[i].get();
    VEKT_TRACE(ApiCommon, Debug, "Incrementing outstanding rpc for mgop %d\n",
               static_cast<void*>(op));
    // Counted before the job is queued: a flusher could otherwise call Done first and take the
    // unsigned count below zero.
    state.work.Add();
    if (queue.IsFull()) queue.Wait();
    queue.ScheduleAsyncRequest(RunJob, new MultiTabletJob{&state, op})->Free(nullptr);
  }
  if (!state.ops.empty()) {
    VEKT_TRACE(ApiCommon, Debug, "Incrementing outstanding rpc for mgop %d\n",
               static_cast<void*>(state.ops.front().get()));
    state.work.Add();
    MultiTabletGetCB(state, *state.ops.front());
  }
  // From here on no flusher touches the state, so the marks and the failed list can be read
  // freely. With no requests sent the count is zero and this returns at once.
  state.work.Wait();

  int result = 0;
  VEKT_TRACE(ApiCommon, Debug, "Decoding results numRows %d", vektGets.size());
  for (ApiCommonGet* get : vektGets) {
    const auto* one = static_cast<const SingleGet*>(get->getBatchOp());
    const int k = get->getBatchIdx();
    VEKT_TRACE(ApiCommon, Debug, "oneGetOp %d mget %d", static_cast<const void*>(one),
               static_cast<void*>(get));
    // Unmarked requests are in the failed list and get their result from the fall-back.
    if (one == nullptr || k == -1) continue;
    VEKT_TRACE(ApiCommon, Debug, "Setresult iov base %d idx %d", one->iov.iov_base, k);
    result = get->setResult(&one->iov, one->getResp->rows(k), state.isJson, table.schemaVersion(),
                            userArena);
    if (result != 0) {
      VEKT_TRACE(ApiCommon, Err, "Failed to setResult for oneGetOp %d index %d",
                 static_cast<const void*>(one), k);
      break;
    }
  }
  if (result == 0) {
    // One refresh serves the whole call, however many replies asked for it. A failed setResult
    // skips both this and the fall-back.
    if (state.updateSchema) RefreshSchema(table);
    VEKT_TRACE(ApiCommon, Debug, "MultiTableGetState error is %d", state.error.load());
    if (state.error.load() != 0) {
      const std::vector<int> failed = state.TakeFailed();
      std::vector<ApiCommonGet*> again;
      again.reserve(failed.size());
      // Keeps the order of the failed list, so position nr here means request failed[nr]. With
      // failed {7, 2}, again[0] is request 7 and the callback below hands out borrowed[7].
      for (const int r : failed) again.push_back(vektGets[r]);
      VEKT_TRACE(ApiCommon, Debug, "Invoking apiCommonGet for %d rows", again.size());
      // The requests' values are already borrowed: the fall-back reads them from here.
      result = BatchedGet(
          again, shouldFlush, table, userArena, false,
          [&](size_t nr) { return borrowed[failed[nr]]; }, [](const BorrowedGet&) {});
      if (result == 0 && !again.empty()) {
        // The fall-back leaves its own arenas with the first request it was given. They move
        // behind this call's chain, and that request's link is cleared so that the same arenas do
        // not have two holders.
        state.arenas.Append(again.front()->getAllocator());
        again.front()->setAllocator(0);
      }
    }
  }
  if (result == 0) {
    Arena* head = state.arenas.Release();
    // With no requests there is nobody to hold the chain, but then no arena was made either.
    if (!vektGets.empty()) vektGets.front()->setAllocator(reinterpret_cast<uint64_t>(head));
    VEKT_TRACE(ApiCommon, Debug, "Setting vkget alloc to 0x%p", static_cast<void*>(head));
    VEKT_TRACE(ApiCommon, Debug, "-- API MultiTablet Get -- table %s, error = %lld", state.name, 0);
  } else {
    state.arenas.Free();
    VEKT_TRACE(ApiCommon, Err, "-- API MultiTablet Get -- table %s, error = %lld", state.name,
               result);
  }
  // Left to the very end because the fall-back still reads the borrowed keys, projections and
  // filters; its own release callback does nothing for that reason.
  for (const BorrowedGet& taken : borrowed) taken.Release();
  return result;
}

}  // namespace vekt::fs
