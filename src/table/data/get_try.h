// The call of a get, and its first try sent from the calling thread with nothing but the cache:
// no work queue, and the request's bytes made there, so that the RPC thread only frames them. The
// try's reply is read on the RPC thread, which calls back at once, so that the caller's
// completion is the only hand-off after the send. A try that fails, or whose reply asks for
// anything but the rows (a repair, a retry, another server), goes on in the asynchronous driver,
// which judges it as its first, so the call makes the tries that DBGetAsync would.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "cluster/call/call.h"
#include "cluster/fid.h"
#include "proto/dbserver.pb.h"
#include "table/data/block_try.h"
#include "table/data/kept_reply.h"
#include "table/data/reply_block.h"
#include "table/data/sent_try.h"

namespace vekt::fs {

class Arena;
class ClientCore;
struct TableRef;

// A get of the rows of one tablet, for the drivers.
struct GetOp {
  using Request = GetRequest;
  using Reply = GetResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(GetProc);
  static constexpr bool kCheckServerAlive = false;

  ClientCore* core;
  const TableRef* table;
  Fid tablet;
  iovec* block;
  Arena* arena;
  BlockTry reading = {};

  Fid Target() const { return tablet; }
  // The caller's credentials travel as it set them.
  CallUser User() const { return CallUser::None(); }
  CallOptions Options() const;
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void NoServer(int err) const;
  void PrepareTry(const CallTry& attempt, Request& /*request*/, SendOptions& send) {
    reading.Begin(attempt, send);
  }
  int Status(const Reply& reply) const { return reading.Status(reply.status()); }
  int Apply(const CallResult& result, Reply& reply);
  void Trace(TraceAs as) const;
};

// The layout of a get's reply block.
BlockLayout LayoutOfGetReply(const void* reply);

// One try. Send, then, once `done` has run, Finish; one thread at a time. The RPC thread keeps the
// try's reply as it came when it is short (KeptReply), and Finish parses it.
class GetTry {
 public:
  // The messages, `block` and the arena must outlive the try, and are its own until Finish.
  GetTry(ClientCore& core, const TableRef& table, Fid tablet, GetRequest* request,
         GetResponse* reply, iovec* block, Arena* arena);
  GetTry(const GetTry&) = delete;
  GetTry& operator=(const GetTry&) = delete;

  // Sends the request, as it stands bar the tablet, to the cached server of the tablet's
  // container. `done(arg, 0)` then runs exactly once, on the RPC thread or inside this call, and
  // must not block. False, with nothing sent and `done` never called: no server is cached for the
  // container, or it is a copy's, and the messages are the caller's again.
  [[nodiscard]] bool Send(CallbackFunc* done, void* arg);

  // After done, on a thread that may take the call's locks (a pool worker): true with `*result` as
  // DBGetAsync's for a try that got the rows, and the messages the caller's again. False for one
  // that the reply policy is to judge: then Rest.
  [[nodiscard]] bool Finish(int* result);

  // The rest of the call after a try that Finish did not take, as DBGetAsync's, with the same
  // result; it goes on on the work queue that it starts on. The messages are the caller's again
  // when it ends.
  Async Rest();

 private:
  void GiveBack();

  ClientCore& core_;
  // The request's bytes, made on the sending thread so that the RPC thread only frames them: in
  // place when they fit, as a get's for a row or a few do.
  std::array<uint8_t, 256> requestBytes_;
  std::string largeRequest_;
  iovec requestData_ = {};
  GetRequest* const request_;
  GetResponse* const reply_;
  TypedCall<GetOp> call_;
  ReplyBlock incoming_;
  SentTry sent_;
  KeptReply kept_;
};

}  // namespace vekt::fs
