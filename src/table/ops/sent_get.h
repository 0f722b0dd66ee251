// A get of one row that holds no thread while it is on the wire: made and sent on the sender's
// thread, its reply read on the RPC thread, which hands it straight to the done callback, and
// finished on a pool worker. Sent from a work queue, through the full driver, when its server is
// not cached. Only the common case goes this way: a row whose tablet is cached, of a table without
// buffered puts to flush first; anything else is left to the blocking get. A first try that got no
// row goes on in the asynchronous driver, which judges it as its first; an outcome of the call
// that the blocking get would act on again (a stale or moved tablet, a row the node does not hold,
// a refusal that only the blocking get's rules ride out) is left to the blocking get, which then
// runs the whole call afresh. A reply that is stale still, after those that the call rides out,
// ends the run stale, as the blocking get's does, unless the tablet has moved.
//
// One send at a time, by one thread at a time: Prepare and Start on the sender's, Finish on the
// worker that the done callback hands it to. The table must outlive the send.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_try.h"
#include "table/ops/op_table.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {

class ApiCommonGet;
class Arena;

class SentGet {
 public:
  explicit SentGet(const OpTable& table);
  SentGet(const SentGet&) = delete;
  ~SentGet();

  // Made on the sender's thread and freed on the worker that finishes it: its memory goes back
  // to the sender for its next get, past the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* sent) noexcept;

  // Makes the request of `get` as the thread's user. False: this get takes the blocking path.
  [[nodiscard]] bool Prepare(ApiCommonGet& get);

  // Which work queue a call that cannot go from the sender's thread goes on from; asked only then.
  using QueueChoice = uint32_t (*)();

  // Sends it, from this thread to the tablet's cached server, or else from the work queue that
  // `queue` names, acting for the thread's user from here on. `done(arg, err)` runs exactly once,
  // when the reply is in or the call has failed: on the RPC thread that read the reply, or on that
  // queue, or inside this call; it must not block. Gets need no order among themselves, so the
  // caller may spread them over queues, where the calls of one file would all take that file's.
  void Start(QueueChoice queue, CallbackFunc* done, void* arg);

  // After done, on a pool worker as the get's user: true when the try sent from the sender's thread
  // did not get the row, and the call now goes on from the queue that `queue` chooses through the
  // asynchronous driver, which judges that try as its first; `done` then runs once more, as after
  // Start. False: Finish is next.
  [[nodiscard]] bool GoesOn(QueueChoice queue, CallbackFunc* done, void* arg);

  // What became of it, after done and GoesOn: true with `*err` the outcome, the row set in `get` on
  // 0 (its results in arenas that `get` then holds), or false for a reply the blocking get must act
  // on. On a pool worker, as the get's user: a reply may ask for a schema refresh, which blocks.
  [[nodiscard]] bool Finish(int sent, ApiCommonGet& get, int* err);

  // Asks for the fields that GoesOn and Finish read first, which the sender wrote last, for a
  // worker that finishes gets one after another. Reads none of them; changes nothing.
  void Prefetch() const;

 private:
  Async Read(uint32_t queue);
  Async Rest(uint32_t queue);

  // The try sent from the sender's thread, if there is one.
  std::optional<GetTry> try_;
  bool tryTaken_ = false;     // GoesOn has judged it.
  bool rowsFromTry_ = false;  // It got the row, and its result is tryResult_.
  int tryResult_ = 0;
  OpTable table_;
  TableRef ref_;
  TabletEntry tablet_;
  // The request and its reply are kept whole from get to get: cleared, they keep their rows,
  // strings and credentials, which the next get's request and the RPC thread's parse of its reply
  // fill again rather than allocate, and nothing of theirs is freed on the finishing worker.
  struct Messages {
    GetRequest request;
    GetResponse reply;
  };
  Messages* const messages_;
  GetRequest& request_;
  GetResponse& reply_;
  iovec block_ = {};
  // The reply's arena, made by Prepare; the get's results once Finish hands it on. One thread at a
  // time has the get, so it needs no chain's lock.
  Arena* arena_ = nullptr;
};

}  // namespace vekt::fs
