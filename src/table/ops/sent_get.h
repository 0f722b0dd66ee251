// A get of one row that holds no thread while it is on the wire: made on the sender's thread,
// sent from a work queue and read there as the reply arrives, then finished on a pool worker.
// Only the common case goes this way: a row whose tablet is cached, of a table without buffered
// puts to flush first. Anything else, and every reply that the blocking get would act on again (a
// stale or moved tablet, a row the node does not hold), is left to the blocking get, which then
// runs the whole call afresh. A reply that is stale still, after those that the call rides out,
// ends the run stale, as the blocking get's does, unless the tablet has moved.
//
// One send at a time, by one thread at a time: Prepare and Start on the sender's, Finish on the
// worker that the done callback hands it to. The table must outlive the send.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "proto/dbserver.pb.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {

class ApiCommonGet;

class SentGet {
 public:
  explicit SentGet(const OpTable& table);
  SentGet(const SentGet&) = delete;
  ~SentGet();

  // Makes the request of `get` as the thread's user. False: this get takes the blocking path.
  [[nodiscard]] bool Prepare(ApiCommonGet& get);

  // Sends it from work queue `queue`, acting for the thread's user from here on. `done(arg, err)`
  // runs exactly once, on that queue, when the reply is in or the call has failed. Gets need no
  // order among themselves, so the caller may spread them over queues, where the calls of one
  // file would all take that file's.
  void Start(uint32_t queue, CallbackFunc* done, void* arg);

  // What became of it, after done: true with `*err` the outcome, the row set in `get` on 0 (its
  // results in arenas that `get` then holds), or false for a reply the blocking get must act on.
  // On a pool worker, as the get's user: a reply may ask for a schema refresh, which blocks.
  [[nodiscard]] bool Finish(int sent, ApiCommonGet& get, int* err);

 private:
  Async Read(uint32_t queue);

  OpTable table_;
  TableRef ref_;
  TabletEntry tablet_;
  GetRequest request_;
  GetResponse reply_;
  iovec block_ = {};
  ArenaChain arenas_;
  Arena* arena_ = nullptr;
};

}  // namespace vekt::fs
