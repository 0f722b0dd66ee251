// The call of a put batch, and its first try sent from the calling thread to the cached server of
// the tablet's container without waiting: the try's reply is read on the RPC thread, which calls
// back at once, so that whoever waits for the put hears of it with one hand-off after the reply.
// A try that failed, or whose reply's status is not 0, goes on in the blocking driver's loop,
// judged as its first, so the call makes the tries that DBPutRPC would. Per-row statuses are the
// caller's to read either way, as after DBPutRPC.
#pragma once

#include <sys/uio.h>

#include <span>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/fid.h"
#include "proto/dbserver.pb.h"
#include "table/data/sealed_payload.h"
#include "table/data/sent_try.h"
#include "table/data/table_ref.h"

namespace vekt::fs {

class ClientCore;

// A put of rows of one tablet, for the drivers. The rows travel as the request's data, sealed once
// for the first try that goes out when `seal` is set.
struct PutOp {
  using Request = PutRequest;
  using Reply = PutResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr bool kCheckServerAlive = false;

  ClientCore* core;
  const TableRef* table;
  Fid tablet;
  SealedPayload* payload;
  bool seal;
  Proc proc = {};
  CallTry lastTry = {};
  TryTimer timer = {};

  Fid Target() const { return tablet; }
  Proc Procedure(const ServerFeatures& /*features*/) const { return proc; }
  // The caller's credentials travel as it set them.
  CallUser User() const { return CallUser::None(); }
  CallOptions Options() const { return {.table = table->attributes}; }
  void Fill(Request& request);
  void NoServer(int err) const;
  // Seals the rows, which blocks until the binding's RPC thread has read its key: never on an RPC
  // thread.
  int PrepareTry(const CallTry& attempt, Request& request, SendOptions& send);
  int Apply(const CallResult& result, Reply& reply);
  void Trace(TraceAs as) const;
};

// One put. Send, then, once `done` has run, Finish and, when it declines, Rest; one thread at a
// time. Not movable: the RPC thread completes it in place.
class PutTry {
 public:
  // As DBPutRPC's: the messages and the rows belong to the try until Finish or Rest has ended,
  // and must not change meanwhile; the inode must outlive it.
  PutTry(ClientCore& core, const TableRef& table, Fid tablet, PutRequest* request,
         PutResponse* reply, std::span<const iovec> rows);
  PutTry(const PutTry&) = delete;
  PutTry& operator=(const PutTry&) = delete;

  // Fills and readies the request on the calling thread, which acts for the put's user and may
  // block (the sealing), and sends it to the cached server of the tablet's container. `done(arg,
  // 0)` then runs exactly once, on the RPC thread that read the reply or inside this call, and must
  // not block; the try and its owner may be gone on before this returns. False, with nothing sent,
  // `done` never called and the messages the caller's again: no server is cached for the
  // container, or the request could not be made ready; DBPutRPC makes the whole call instead.
  [[nodiscard]] bool Send(CallbackFunc* done, void* arg);

  // After done, on a thread that may take the call's locks: true with `*result` as DBPutRPC's for
  // a try that the server answered with status 0, and the messages the caller's again. False for
  // one that the reply policy is to judge: then Rest.
  [[nodiscard]] bool Finish(int* result);

  // The rest of the call after a try that Finish declined, as DBPutRPC's, with the same result:
  // the blocking driver judges the try as the call's first. Blocks through back-offs and further
  // tries, so it runs where a flush may wait (a write-queue flusher), never on an RPC or dispatch
  // thread. The messages are the caller's again when it returns.
  [[nodiscard]] int Rest();

 private:
  void GiveBack();

  ClientCore& core_;
  const TableRef table_;
  PutRequest* const request_;
  PutResponse* const reply_;
  SealedPayload payload_;
  TypedCall<PutOp> call_;
  SentTry sent_;
};

}  // namespace vekt::fs
