#include "table/data/scan_rows.h"

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "cluster/call/call.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/dbserver.pb.h"
#include "rpc/binding/binding.h"
#include "table/call/table_call.h"
#include "table/data/block_layouts.h"
#include "table/data/block_try.h"
#include "table/data/caller_messages.h"
#include "table/data/reply_block.h"
#include "table/data/scan_ahead.h"
#include "table/data/scan_reply.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Room for the bytes of a reply, in the caller's buffer if it is large enough, else in a new one
// of exactly that size that takes its place.
uint8_t* InBuffer(void* arg, size_t bytes) {
  ScanBuffer& buffer = *static_cast<ScanBuffer*>(arg);
  if (buffer.capacity < bytes) {
    VEKT_TRACE(Table, Debug,
               "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
               "previously allocated; freeing buffer at (%p)",
               bytes, buffer.capacity, buffer.data.get());
    std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[bytes]);
    if (!larger) return nullptr;
    buffer.data = std::move(larger);
    buffer.capacity = bytes;
  }
  return buffer.data.get();
}

// A fresh buffer for the rows opened, which replaces the caller's once they have opened.
uint8_t* Fresh(void* arg, size_t bytes) {
  auto& fresh = *static_cast<std::unique_ptr<uint8_t[]>*>(arg);
  fresh.reset(new (std::nothrow) uint8_t[bytes]);
  return fresh.get();
}

struct ScanOp {
  using Request = ScanRequest;
  using Reply = ScanResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(ScanProc);
  static constexpr bool kCheckServerAlive = false;

  const TableRef* table;
  Fid tablet;
  ScanBuffer* buffer;
  ScanReplyReader* reader;
  ScanAhead* ahead = nullptr;  // Sends the next request once a reply's message has been read.
  const ScanRequest* sent = nullptr;
  bool sentAhead = false;  // By the try under way, or the last.
  BlockTry block = {};

  Fid Target() const { return tablet; }
  // The scanner's request carries its credentials.
  CallUser User() const { return CallUser::None(); }
  CallOptions Options() const { return {.table = table->attributes}; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void NoServer(int /*err*/) const {
    VEKT_TRACE(Table, Err,
               "Scan failed on table %s, no server found for cid %llu fid %llu.%llu.%llu",
               table->name(), tablet.cid, VEKT_FID(tablet));
  }

  void PrepareTry(const CallTry& attempt, Request& /*request*/, SendOptions& send) {
    block.Begin(attempt, send);
    if (ahead != nullptr) {
      // What a try that did not end the call sent ahead followed from a reply that was not taken.
      if (std::exchange(sentAhead, false)) ahead->Drop();
      send.iovSetupCB = SetupIov;
      send.iovSetupCBArg = this;
    }
    send.parseCB = ScanReplyReader::ParseCB;
    send.parseCBArg = reader;
  }

  // The block's room, then the next request, before the rows are read.
  static void SetupIov(void* arg, int pending, bool hasRdmaPayload, int* niovs, iovec** iovp) {
    ScanOp& op = *static_cast<ScanOp*>(arg);
    ReplyBlock::SetupIovCB(op.block.incoming, pending, hasRdmaPayload, niovs, iovp);
    if (pending > 0 && !op.sentAhead) {
      op.sentAhead =
          op.ahead->AfterMessage(*op.sent, *op.reader->reply(), *op.reader->rows(), op.block.last);
    }
  }
  int Status(const Reply& reply) const { return block.Status(reply.status()); }

  int Apply(const CallResult& result, Reply& /*reply*/) {
    if (result.err != 0 || result.nothingSent) return result.err;
    if (const int64_t millis = block.timer.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Table, Err, "ScanRPC for table %s, server %s tablet %llu.%llu.%llu, took %lld ms",
                 table->name(), block.last.binding->GetPeerSockAddr(), VEKT_FID(tablet), millis);
    }
    std::unique_ptr<uint8_t[]> fresh;
    std::span<const uint8_t> plain;
    if (const int err = block.incoming->Open("DBScanRPC", &plain, Fresh, &fresh, &tablet))
      return err;
    if (fresh) {
      buffer->data = std::move(fresh);
      buffer->capacity = plain.size();
    }
    buffer->length = plain.size();
    return 0;
  }

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ScanProc table %s tablet %u.%u.%u", table->name(), VEKT_FID(tablet));
  }
};

BlockLayout ScanLayout(const void* reader) {
  const auto& read = *static_cast<const ScanReplyReader*>(reader);
  return ScanBlockLayout(*read.reply(), *read.rows());
}

void TraceExit(const TableRef& table, int err) {
  VEKT_TRACE(Table, Debug, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table.name(),
             STRERROR(err), err);
}

ServerBindings BindingsOf(ClientCore& core, Fid tablet) {
  int err = 0;
  return core.GetCidCache().GetAllBindings(tablet.cid, /*isUpdate=*/true, &err);
}

}  // namespace

int DBScanRPC(ClientCore& core, const TableRef& table, Fid tablet, ScanRequest* request,
              ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer,
              ServerBindings* bindings) {
  VEKT_TRACE(Table, Debug, "-- Enter DBScanRPC -- table %s", table.name());
  if (bindings != nullptr) *bindings = {};
  TypedCall<ScanOp> call(ScanOp{.table = &table, .tablet = tablet, .buffer = buffer});
  rows->Clear();
  ScanReplyReader reader(&call.reply, rows);
  call.op.reader = &reader;
  ReplyBlock incoming(ScanLayout, &reader, InBuffer, buffer);
  const int err =
      RunOnCallerMessages(core.calls(), call, request, reply,
                          [&](TypedCall<ScanOp>& c) { c.op.block.incoming = &incoming; });
  TraceExit(table, err);
  if (err == 0 && bindings != nullptr) *bindings = BindingsOf(core, tablet);
  return err;
}

Async DBScanAsync(ClientCore& core, const TableRef& table, Fid tablet, ScanRequest* request,
                  ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer,
                  ServerBindings* bindings, ScanAhead* ahead, bool sendAhead) {
  VEKT_TRACE(Table, Debug, "-- Enter DBScanRPC -- table %s", table.name());
  if (bindings != nullptr) *bindings = {};
  bool taken = false;
  if (ahead != nullptr) {
    (void)co_await ahead->Take(core, tablet, request, reply, rows, buffer, &taken);
  }
  int err = 0;
  if (!taken) {
    TypedCall<ScanOp> call(ScanOp{
        .table = &table, .tablet = tablet, .buffer = buffer, .ahead = sendAhead ? ahead : nullptr});
    rows->Clear();
    ScanReplyReader reader(&call.reply, rows);
    call.op.reader = &reader;
    ReplyBlock incoming(ScanLayout, &reader, InBuffer, buffer);
    err = co_await RunOnCallerMessagesAsync(core, call, request, reply, [&](TypedCall<ScanOp>& c) {
      c.op.block.incoming = &incoming;
      c.op.sent = &c.request;
    });
    if (err != 0 && call.op.sentAhead) ahead->Drop();
  }
  TraceExit(table, err);
  // The server's bindings are in the cache after the call, but for a record dropped or expired
  // meanwhile, whose lookup may wait for the cluster and so runs off the queue.
  if (err == 0 && bindings != nullptr) {
    *bindings = core.GetCidCache().GetCachedAllBindings(tablet.cid, /*isUpdate=*/true);
    if (bindings->empty()) {
      (void)co_await Blocking([&] {
        *bindings = BindingsOf(core, tablet);
        return 0;
      });
    }
  }
  co_return err;
}

// --- Requests sent ahead.

struct ScanAhead::Slot {
  enum class State : uint8_t { kFree, kInFlight, kArrived };

  explicit Slot(ScanAhead* ahead) : owner(ahead) {}

  ScanAhead* const owner;
  ScanRequest request;
  ScanResponse reply;
  ScanRowIndex rows;
  ScanBuffer buffer;
  ScanReplyReader reader{&reply, &rows};
  ReplyBlock block{ScanLayout, &reader, InBuffer, &buffer};
  CallTry attempt;
  Fid tablet;
  int err = 0;
  // The rest under the owner's mutex.
  State state = State::kFree;
  bool dropped = false;  // In flight, its reply to be forgotten.
  bool taker = false;    // A fetch is taking it, or waits to.
  CallbackFunc* waitCB = nullptr;
  void* waitArg = nullptr;

  // Becomes free, and gives up the room of a reply that no fetch will read: only a reply that
  // waits for the next fetch holds a buffer.
  void Free() {
    state = State::kFree;
    buffer = {};
    rows.Clear();
  }
};

ScanAhead::ScanAhead() {
  for (std::unique_ptr<Slot>& slot : slots_) slot = std::make_unique<Slot>(this);
}

ScanAhead::~ScanAhead() = default;

void ScanAhead::Restart() {
  const std::lock_guard lock(mutex_);
  stopped_ = false;
}

void ScanAhead::Stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  DropLocked();
}

void ScanAhead::Drop() {
  const std::lock_guard lock(mutex_);
  DropLocked();
}

void ScanAhead::DropLocked() {
  for (int i = 0; i < numPending_; ++i) {
    Slot& slot = *std::exchange(pending_[i], nullptr);
    if (slot.state == Slot::State::kArrived) {
      slot.Free();
    } else {
      slot.dropped = true;
    }
  }
  numPending_ = 0;
}

bool ScanAhead::InFlightLocked() const {
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->state == Slot::State::kInFlight) return true;
  }
  return false;
}

bool ScanAhead::InFlight() {
  const std::lock_guard lock(mutex_);
  return InFlightLocked();
}

void ScanAhead::WhenQuiet(CallbackFunc* cb, void* arg) {
  {
    const std::lock_guard lock(mutex_);
    if (InFlightLocked()) {
      quietCB_ = cb;
      quietArg_ = arg;
      return;
    }
  }
  cb(arg, 0);
}

void ScanAhead::SetTablet(Fid tablet, std::string_view endKey) {
  const std::lock_guard lock(mutex_);
  tablet_ = tablet;
  tabletEnd_.assign(endKey.data(), endKey.size());
}

uint32_t ScanAhead::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

uint32_t ScanAhead::taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

size_t ScanAhead::heldBytes() const {
  const std::lock_guard lock(mutex_);
  size_t bytes = 0;
  // A slot in flight or being taken is written by its call or its fetch, not under the mutex.
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->state != Slot::State::kInFlight && !slot->taker) bytes += slot->buffer.capacity;
  }
  return bytes;
}

bool ScanAhead::AfterMessage(const ScanRequest& sent, const ScanResponse& reply,
                             const ScanRowIndex& rows, const CallTry& attempt) {
  return Send(nullptr, sent, reply, rows, attempt);
}

bool ScanAhead::Send(Slot* parent, const ScanRequest& sent, const ScanResponse& reply,
                     const ScanRowIndex& rows, const CallTry& attempt) {
  // Only a reply whose every field the next request is sure of: one that changes the filter or
  // the schema, or ends its tablet or the scan, is followed by whatever the scanner decides.
  if (reply.status() != 0 || rows.rows() == 0 || !reply.has_nextkey() || reply.schemaversionold() ||
      reply.has_filter() || attempt.binding == nullptr) {
    return false;
  }
  const std::string& next = reply.nextkey();
  if (next <= sent.startkey()) return false;
  Slot* slot = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_ || Fid(sent.tablet()) != tablet_ || (!tabletEnd_.empty() && next >= tabletEnd_)) {
      return false;
    }
    if (parent == nullptr) {
      // A fetch's own reply: only with nothing out ahead already.
      if (slots_[0]->state != Slot::State::kFree || slots_[1]->state != Slot::State::kFree) {
        return false;
      }
      slot = slots_[0].get();
    } else {
      // The reply to a request sent ahead: only once a fetch waits for it, so that no more than
      // one request is ever out beyond the fetch under way.
      if (!parent->taker) return false;
      slot = (parent == slots_[0].get() ? slots_[1] : slots_[0]).get();
      if (slot->state != Slot::State::kFree) return false;
    }
    slot->state = Slot::State::kInFlight;
    slot->dropped = false;
    slot->taker = false;
    slot->tablet = tablet_;
    pending_[numPending_++] = slot;
    ++sent_;
  }
  // The slot is this thread's until its call ends; no fetch reads it before.
  slot->request.CopyFrom(sent);
  slot->request.set_startkey(next);
  slot->reply.Clear();
  slot->block.Reset();
  slot->attempt = attempt;
  slot->err = 0;
  uint16_t procId = attempt.proc.procId;
  if (attempt.neverTimeOut) procId |= kRpcNeverTimeOut;
  SendOptions send;
  send.iovSetupCB = SetupIov;
  send.iovSetupCBArg = slot;
  send.parseCB = ScanReplyReader::ParseCB;
  send.parseCBArg = &slot->reader;
  send.asyncCB = Done;
  send.asyncCBarg = slot;
  send.startAtOnce = true;
  ClientStatsRpcStart(attempt.proc.progId, attempt.proc.procId);
  (void)RpcThr::SendRequest(attempt.binding, attempt.proc.progId, procId, &slot->request,
                            &slot->reply, send);
  return true;
}

void ScanAhead::SetupIov(void* arg, int pending, bool hasRdmaPayload, int* niovs, iovec** iovp) {
  Slot& slot = *static_cast<Slot*>(arg);
  ReplyBlock::SetupIovCB(&slot.block, pending, hasRdmaPayload, niovs, iovp);
  if (pending > 0) (void)slot.owner->Send(&slot, slot.request, slot.reply, slot.rows, slot.attempt);
}

void ScanAhead::Done(void* arg, int err) {
  Slot& slot = *static_cast<Slot*>(arg);
  ScanAhead& self = *slot.owner;
  ClientStatsRpcEnd(slot.attempt.proc.progId, slot.attempt.proc.procId);
  CallbackFunc* woken = nullptr;
  void* wokenArg = nullptr;
  CallbackFunc* quiet = nullptr;
  void* quietArg = nullptr;
  {
    const std::lock_guard lock(self.mutex_);
    slot.err = err;
    if (slot.dropped) {
      slot.Free();
    } else {
      slot.state = Slot::State::kArrived;
    }
    slot.dropped = false;
    woken = std::exchange(slot.waitCB, nullptr);
    wokenArg = slot.waitArg;
    if (self.quietCB_ != nullptr && !self.InFlightLocked()) {
      quiet = std::exchange(self.quietCB_, nullptr);
      quietArg = self.quietArg_;
    }
  }
  // Nothing of the scanner is touched from here: whoever is woken may free it.
  if (woken != nullptr) woken(wokenArg, 0);
  if (quiet != nullptr) quiet(quietArg, 0);
}

Async ScanAhead::Take(ClientCore& core, Fid tablet, ScanRequest* request, ScanResponse* reply,
                      ScanRowIndex* rows, ScanBuffer* buffer, bool* taken) {
  *taken = false;
  Slot* slot = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (numPending_ == 0) co_return 0;
    slot = std::exchange(pending_[0], pending_[1]);
    pending_[1] = nullptr;
    --numPending_;
    slot->taker = true;
  }
  (void)co_await Completion([this, slot](CallbackFunc* cb, void* arg) {
    {
      const std::lock_guard lock(mutex_);
      if (slot->state == Slot::State::kInFlight) {
        slot->waitCB = cb;
        slot->waitArg = arg;
        return;
      }
    }
    cb(arg, 0);
  });
  // The call has ended: the slot is this step's until it is freed.
  const bool good = Adopt(*slot, core, tablet, request, reply, rows, buffer);
  {
    const std::lock_guard lock(mutex_);
    // Taken, it holds what the fetch's buffer held before.
    slot->Free();
    slot->taker = false;
    if (good) {
      ++taken_;
    } else {
      DropLocked();
    }
  }
  *taken = good;
  co_return 0;
}

bool ScanAhead::Adopt(Slot& slot, ClientCore& core, Fid tablet, ScanRequest* request,
                      ScanResponse* reply, ScanRowIndex* rows, ScanBuffer* buffer) {
  if (slot.err != 0 || slot.reply.status() != 0 || slot.block.Check() != 0) return false;
  // The request this fetch would send, to the server it would send it to.
  int serverId = 0;
  if (slot.tablet != tablet ||
      core.GetCidCache().GetCachedBinding(tablet.cid, /*isUpdate=*/true, &serverId) !=
          slot.attempt.binding) {
    return false;
  }
  tablet.CopyTo(request->mutable_tablet());
  if (request->SerializeAsString() != slot.request.SerializeAsString()) return false;
  std::unique_ptr<uint8_t[]> fresh;
  std::span<const uint8_t> plain;
  if (slot.block.Open("DBScanRPC", &plain, Fresh, &fresh, &tablet) != 0) return false;
  if (fresh) {
    slot.buffer.data = std::move(fresh);
    slot.buffer.capacity = plain.size();
  }
  slot.buffer.length = plain.size();
  reply->Swap(&slot.reply);
  std::swap(*rows, slot.rows);
  std::swap(*buffer, slot.buffer);
  return true;
}

int ScanRespStatus(const void* reply) {
  return reply == nullptr ? -1 : static_cast<const ScanResponse*>(reply)->status();
}

}  // namespace vekt::fs
