#include "table/ops/sent_get.h"

#include <cerrno>
#include <utility>

#include "base/arena.h"
#include "base/kept_objects.h"
#include "base/prefetch.h"
#include "base/recycled_blocks.h"
#include "base/string_ref.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "rpc/rpc_errors.h"
#include "table/data/get_rows.h"
#include "table/ops/get_calls.h"
#include "table/putbuf/table_puts.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

SentGet::SentGet(const OpTable& table)
    : table_(table),
      ref_(table.ref()),
      messages_(KeptObjects<Messages>::Take()),
      request_(messages_->request),
      reply_(messages_->reply) {}

SentGet::~SentGet() {
  // The try, if it was made, holds the messages no longer.
  try_.reset();
  apiCommonFreeArenas(std::exchange(arena_, nullptr));
  KeptObjects<Messages>::Give(messages_, [](Messages& messages) {
    messages.request.Clear();
    messages.reply.Clear();
  });
}

void SentGet::Prefetch() const {
  // The try's own state ends just before tryTaken_; the fields from there to the end are what a
  // finishing worker reads before it reaches the try's reply.
  const auto* const from = reinterpret_cast<const char*>(&tryTaken_) - 1;
  PrefetchForWrite(from, static_cast<size_t>(reinterpret_cast<const char*>(this + 1) - from));
}

void* SentGet::operator new(size_t size) { return RecycledBlocks::Take(size); }

void SentGet::operator delete(void* sent) noexcept { RecycledBlocks::Give(sent); }

bool SentGet::Prepare(ApiCommonGet& get) {
  // A get reads the puts buffered before it; their flush waits, so it is the blocking get's.
  const auto* puts = table_.state.puts().get<TablePuts>();
  if (puts != nullptr && !puts->NothingToFlush()) return false;
  StringRef* const key = get.getKey();
  ApiCommonRowConstraint* const rc = get.getRowConstraint();
  FilterMsg* const filter = get.getFilterMsg();
  // Without its key the get is left to the blocking path, which answers it.
  bool ready = key != nullptr && table_.state.FindCachedTabletEntry(key->view(), &tablet_) &&
               table_.core.AddCredentials(request_.mutable_creds()) == 0;
  if (ready) {
    GetRequest_Row& row = *request_.add_keys();
    row.set_key(key->data(), key->size());
    rc->encodeRowConstraintMsg(row.mutable_constraint(), table_.isJson(), table_.isRunnel());
    if (filter != nullptr) *row.mutable_filter() = *filter;
    request_.set_schemaversion(table_.schemaVersion());
    arena_ = NewReplyArena(ClientCounters().stgaalloc);
    // The reply's block is received into it on the RPC thread, which then takes no memory for it.
    arena_->Reserve();
  }
  get.releaseRowConstraint(rc);
  get.releaseFilterMsg(filter);
  get.releaseKey(key);
  return ready;
}

Async SentGet::Read(uint32_t queue) {
  co_await OnQueue(queue);
  co_return co_await DBGetAsync(table_.core, ref_, tablet_.fid(), &request_, &reply_, &block_,
                                arena_);
}

void SentGet::Start(QueueChoice queue, CallbackFunc* done, void* arg) {
  try_.emplace(table_.core, ref_, tablet_.fid(), &request_, &reply_, &block_, arena_);
  if (try_->Send(done, arg)) return;
  try_.reset();
  Read(queue()).Start(done, arg);
}

bool SentGet::GoesOn(QueueChoice queue, CallbackFunc* done, void* arg) {
  if (!try_ || tryTaken_) return false;
  tryTaken_ = true;
  if (try_->Finish(&tryResult_)) {
    rowsFromTry_ = true;
    return false;
  }
  Rest(queue()).Start(done, arg);
  return true;
}

Async SentGet::Rest(uint32_t queue) {
  co_await OnQueue(queue);
  co_return co_await try_->Rest();
}

bool SentGet::Finish(int sent, ApiCommonGet& get, int* err) {
  if (rowsFromTry_) sent = tryResult_;
  // The row carries the version it was read with, as the blocking get's rows do, though a reply
  // that finds it old has the schema loaded again first.
  const uint64_t readWith = table_.schemaVersion();
  if (reply_.schemaversionold()) RefreshSchema(table_);
  // Stale after the replies that the call rides out: as the blocking get, look the tablet up
  // again; the same tablet ends the run stale, another is the blocking get's to follow.
  if (sent == ESTALE) {
    const Fid sentTo = tablet_.fid();
    table_.state.InvalidateTabletEntry(tablet_);
    *err = table_.state.GetTabletEntry(request_.keys(0).key(), &tablet_);
    if (*err == 0 && tablet_.fid() != sentTo) return false;
    if (*err == 0) *err = ESTALE;
    return true;
  }
  // Refusals that end the asynchronous driver's call but that the blocking get's rules ride out: a
  // table that refuses plain text has its attributes read again there, and a peer without a key
  // for the ticket yet is asked again later.
  if (sent == EILSEQ || sent == kErrAuthnRetry) return false;
  *err = sent;
  if (sent == 0 && reply_.rows_size() != 1) {
    VEKT_TRACE(ApiCommon, Err,
               "Invalid response size from server for table %s. Requested 1 row, but received "
               "%lld responses",
               table_.name(), reply_.rows_size());
    *err = -EINVAL;
  }
  if (sent != 0 || *err != 0) {
    VEKT_TRACE(ApiCommon, Err, "Error in DBGetRPC for table %s, error: %s(%lld)", table_.name(),
               STRERROR(*err), *err);
    return true;
  }
  ClientCounters().getnumrows += 1;
  const int status = reply_.rows(0).row_status();
  // Split, moved or not on this node: the blocking get follows the row to its tablet.
  if (status == ENODEV || status == ERANGE) return false;
  if (status == EFBIG) {
    *err = -EFBIG;
  } else if (status == EINVAL && table_.isJson()) {
    *err = EAGAIN;
  } else if (status != 0) {
    *err = -status;
  } else {
    *err = get.setResult(&block_, reply_.rows(0), table_.isJson(), readWith, /*arena=*/nullptr);
  }
  if (*err == 0) {
    get.setAllocator(reinterpret_cast<uint64_t>(std::exchange(arena_, nullptr)));
  } else {
    VEKT_TRACE(ApiCommon, Err, "get op failed for table %s, status = %lld err = %lld",
               table_.name(), status, *err);
  }
  return true;
}

}  // namespace vekt::fs
