// The flush of one put buffer, on a write-queue flusher thread: one put request of all its rows,
// then, as the replies ask, further requests of the rows that moved or could not be taken yet.
// A queued buffer's flush leaves its flusher while it waits for an earlier flush of its keys and
// while its first request is on the wire, and a flusher goes on with it from where it stopped;
// the rare further requests, their back-offs included, are made and waited for on the flusher.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/tablet_policy.h"
#include "cluster/client_core.h"
#include "cluster/identity/thread_user.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_schema.h"
#include "table/data/put_rows.h"
#include "table/data/put_try.h"
#include "table/data/table_ref.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/page_chain.h"
#include "table/putbuf/put_buffer.h"
#include "table/putbuf/row_block.h"
#include "table/putbuf/row_status_runs.h"
#include "table/putbuf/stream_feeds.h"
#include "table/putbuf/table_puts.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The completions of flushed rows that the calling thread is running, innermost first: a row's
// callback may flush, and the wait of that flush may run another buffer's completions.
struct CompletingPuts;
thread_local const CompletingPuts* t_completing = nullptr;

struct CompletingPuts {
  explicit CompletingPuts(const DbClntPutBuffer* pbuf)
      : buffer(pbuf), outer(std::exchange(t_completing, this)) {}
  ~CompletingPuts() { t_completing = outer; }
  CompletingPuts(const CompletingPuts&) = delete;
  CompletingPuts& operator=(const CompletingPuts&) = delete;

  const DbClntPutBuffer* const buffer;
  const CompletingPuts* const outer;
};

// One request in flight: consecutive rows of the buffer and the bytes they take in its pages.
struct BatchedPutOp {
  int startRow = 0;
  int endRow = 0;
  uint64_t startOffset = 0;
  uint64_t endOffset = 0;
  TabletEntry tablet;
  // Into the buffer's pages; own nothing. Bytes within one page, as most requests' are, lie in
  // `onePage`, and `manyPages` stays empty.
  std::span<const iovec> iovs;
  iovec onePage{};
  std::vector<iovec> manyPages;
  PutRequest* putReq = nullptr;  // The flush's scratch request, or `ownReq`.
  std::unique_ptr<PutRequest> ownReq;
  PutResponse* putResp = nullptr;  // The flush's scratch reply, or `ownResp`.
  std::unique_ptr<PutResponse> ownResp;

  BatchedPutOp() = default;
  // `iovs` may point into the op itself.
  BatchedPutOp(const BatchedPutOp&) = delete;
  BatchedPutOp& operator=(const BatchedPutOp&) = delete;
};

// The bytes [from, to) of the pages, as iovecs into them, in `op`.
void MapBytes(std::span<const iovec> pages, uint64_t from, uint64_t to, BatchedPutOp& op) {
  op.manyPages.clear();
  size_t count = 0;
  uint64_t pageStart = 0;
  for (const iovec& page : pages) {
    const uint64_t pageEnd = pageStart + page.iov_len;
    if (pageEnd > from && pageStart < to) {
      const uint64_t begin = std::max(from, pageStart);
      const uint64_t end = std::min(to, pageEnd);
      const iovec piece = {static_cast<uint8_t*>(page.iov_base) + (begin - pageStart), end - begin};
      if (count == 0) {
        op.onePage = piece;
      } else {
        if (count == 1) op.manyPages.push_back(op.onePage);
        op.manyPages.push_back(piece);
      }
      ++count;
    }
    if (pageEnd >= to) break;
    pageStart = pageEnd;
  }
  op.iovs = count <= 1 ? std::span<const iovec>(&op.onePage, count)
                       : std::span<const iovec>(op.manyPages);
}

// The request carries the buffer's own credentials while it is sent, not a copy: a copy costs
// an allocation for the message and more for its groups on every flush. Taken back before the
// request is cleared for the thread's next flush, so that no credentials stay in it.
class LentCredentials {
 public:
  LentCredentials(PutRequest& request, CredentialsMsg& creds) : request_(request) {
    request_.unsafe_arena_set_allocated_creds(&creds);
  }
  ~LentCredentials() { (void)request_.unsafe_arena_release_creds(); }
  LentCredentials(const LentCredentials&) = delete;
  LentCredentials& operator=(const LentCredentials&) = delete;

 private:
  PutRequest& request_;
};

std::string_view KeyOf(ApiCommonPut* row) {
  const StringRef* key = row->getKey();
  return key != nullptr ? key->view() : std::string_view();
}

// Keeps the version ids that the index service made for the rows of a reply that asked for one,
// by the rows' places in the buffer. Rows that did not succeed get none: a resend answers them.
void CollectVersionIds(const BatchedPutOp& op, int rows, int fatalRow,
                       std::span<ApiCommonPut* const> puts,
                       std::vector<std::unique_ptr<ZSIPutResponse>>* ids) {
  const PutResponse& reply = *op.putResp;
  if (ids->empty() || reply.zsiresponses_size() == 0) return;
  const int last = fatalRow >= 0 ? fatalRow : rows;
  for (int r = 0; r < last && r < reply.zsiresponses_size(); ++r) {
    const int origIndex = op.startRow + r;
    if (reply.row_status(r) != 0 || !puts[origIndex]->IsZSIGenerateVersionId() ||
        !reply.zsiresponses(r).has_versionid()) {
      continue;
    }
    (*ids)[origIndex] = std::make_unique<ZSIPutResponse>(reply.zsiresponses(r));
    VEKT_TRACE(DB, Debug, "ZSIPut GenVersionId splitop index:%d real index:%d versionId%s", r,
               origIndex, Printable(reply.zsiresponses(r).versionid()));
  }
}

// By row: whether it holds a key of `keys` (each list in key order), and `*count` of those.
std::vector<bool> RowsOfKeys(std::span<ApiCommonPut* const> rows, const StaleKeys& keys,
                             size_t* count) {
  std::vector<bool> held(rows.size(), false);
  *count = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view key = KeyOf(rows[i]);
    held[i] = std::ranges::any_of(keys, [key](const auto& list) {
      return std::binary_search(list->begin(), list->end(), key, std::less<>());
    });
    *count += held[i] ? 1 : 0;
  }
  return held;
}

// The puts of one key lie side by side in a request, in the order they were put. A later put of
// a key that was stored while an earlier one was not would be overwritten by that one's resend: it
// goes again with it, behind it, so that the key ends with its last put. Runs that then meet are
// one. A stream's rows and the object-store index's are not stored again: a message would be
// numbered twice, and a conditional row may no longer meet its condition. `rows` are the
// request's.
void WithLaterPutsOfTheirKeys(std::span<ApiCommonPut* const> rows,
                              std::vector<RowStatusRuns::Run>& runs) {
  const auto storedAgain = [](ApiCommonPut* row) {
    return row->getARow() == nullptr && !row->IsZSIRequest();
  };
  size_t kept = 0;
  for (RowStatusRuns::Run run : runs) {
    while (static_cast<size_t>(run.end) < rows.size() && storedAgain(rows[run.end]) &&
           CompareKeys(KeyOf(rows[run.end]), KeyOf(rows[run.end - 1])) == 0) {
      ++run.end;
    }
    if (kept != 0 && runs[kept - 1].end >= run.first) {
      runs[kept - 1].end = std::max(runs[kept - 1].end, run.end);
    } else {
      runs[kept++] = run;
    }
  }
  runs.resize(kept);
}

}  // namespace

struct DbClntPutBuffer::FlushState {
  enum class Step {
    kOrder,   // Prepared; waits for the earlier flushes of its keys.
    kSend,    // Its requests are made; the first goes next.
    kAnswer,  // The first request is on the wire, or answered.
  };
  Step step = Step::kOrder;
  TryTimer timer;
  PageChain pages;
  ScratchPutRequest scratch;  // Outlives the ops that point into it.
  // The requests in turn: `first`, of all the rows, then those of the rows that replies sent
  // back (`splits`, in order), until none is left (`op` null).
  BatchedPutOp first;
  std::list<BatchedPutOp> splits;
  BatchedPutOp* op = nullptr;
  int err = 0;
  bool updateSchema = false;
  bool refused = false;  // An earlier failure is on record: nothing goes out.
  bool isReplOp = false;
  // By row: held back, unsent, behind the retries of an earlier flush's rows of its key, and
  // answered stale; the rows of other keys are sent.
  std::vector<bool> heldBack;
  size_t numHeldBack = 0;
  bool allHeldBack = false;
  // Made only when some row asks for a version id; one slot per row of the buffer.
  std::vector<std::unique_ptr<ZSIPutResponse>> zsiPutRespArr;
  // The first request while it is on the wire, with the buffer's credentials lent to it.
  std::optional<LentCredentials> lent;
  std::optional<PutTry> putTry;
  // Whom the write queue counts it unanswered for: the container of its tablet.
  uint64_t unansweredTo = 0;
};

void DbClntPutBuffer::EndFlushState::operator()(FlushState* state) const { delete state; }

void DbClntPutBuffer::PutReplied(void* arg, int /*err*/) {
  // The outcome is in the try; ahead of the buffers not yet sent, as taking it up frees memory.
  g_WriteQueue().EnqAnswer(static_cast<DbClntPutBuffer*>(arg));
}

int DbClntPutBuffer::FlushPut(bool periodicFlush, JNIEnv_* env) {
  TableState& table = table_->table();
  ClientCore& core = client_->core();
  // On a flusher, whose queue takes the buffer back when it may go on.
  const bool mayLeave = queued_;
  const ScopedUser actingUser = core.SetThreadUserFromWriteReq(creds_);
  const TableRef tableRef{.inode = table.inode(), .attributes = &table};
  if (flush_ == nullptr) {
    VEKT_TRACE(
        Client, Debug,
        " -- Enter FlushPut -- table %s, pbufptr = %p, pageSize = %lld, periodicFlush = %lld",
        table.TableName(), this, pbufPageSize_, periodicFlush);
    flush_.reset(new FlushState);
    FlushState& f = *flush_;
    f.timer.Start();
    pbufPageSize_ = PageChain::SizeFor(bytesUsed_, pbufPageSize_).pageSize;
    f.first.putReq = &f.scratch.get();
    f.first.putResp = &f.scratch.reply();
    f.err =
        PreparePutRequest(vektPutVec_, bytesUsed_, f.first.putReq, f.pages, table.isJson(), env);
  } else {
    // Taken up again, perhaps by another flusher: the rows read Java, and are completed, through
    // this thread's environment, never the one that encoded them.
    for (ApiCommonPut* put : vektPutVec_) put->setEnv(env);
  }
  FlushState& f = *flush_;
  int& err = f.err;
  PageChain& pages = f.pages;
  BatchedPutOp& first = f.first;
  std::list<BatchedPutOp>& splits = f.splits;

  if (f.step == FlushState::Step::kOrder) {
    // Rows of one key are stored in the order they were buffered, whichever buffers hold them.
    StaleKeys staleKeys;
    bool parked = false;
    const bool behindStale = table_->WaitForEarlierFlushesOfItsKeys(
        this, err == 0 && !vektPutVec_.empty(), &staleKeys, mayLeave ? &parked : nullptr);
    // The table queues it again, and another flusher may have it already.
    if (parked) return 0;
    f.step = FlushState::Step::kSend;
    if (err == 0 && behindStale) f.heldBack = RowsOfKeys(vektPutVec_, staleKeys, &f.numHeldBack);
    f.allHeldBack = behindStale && f.numHeldBack == vektPutVec_.size();
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Failed to prepare put request for table %s", table.TableName());
    } else if (f.allHeldBack) {
      VEKT_TRACE(Client, Debug, "FlushPut: table %s, pbuf %p follows a stale answer unsent",
                 table.TableName(), this);
      err = ESTALE;
    } else if (const int recorded = table_->periodicFlushError(); recorded != 0) {
      // The record stays for the foreground caller who can act on it.
      err = recorded;
      f.refused = true;
    } else if (!vektPutVec_.empty()) {
      first.startRow = 0;
      first.endRow = static_cast<int>(vektPutVec_.size());
      first.startOffset = 0;
      first.endOffset = pages.bytesCopied();
      first.tablet = tablet_;
      if (f.numHeldBack == 0) {
        MapBytes(pages.iovs(), 0, pages.bytesCopied(), first);
        f.op = &first;
      } else {
        // Each run of the rows that are sent becomes a request of its own, as a reply's runs do.
        VEKT_TRACE(Client, Debug,
                   "FlushPut: table %s, pbuf %p holds %lld of %lld rows back behind a stale answer",
                   table.TableName(), this, f.numHeldBack, vektPutVec_.size());
        const int rows = first.endRow;
        uint64_t offset = 0;
        for (int r = 0; r < rows;) {
          if (f.heldBack[r]) {
            offset += first.putReq->compressedrows(r).payloadlength();
            ++r;
            continue;
          }
          BatchedPutOp& split = splits.emplace_back();
          split.ownReq = std::make_unique<PutRequest>();
          split.putReq = split.ownReq.get();
          split.ownResp = std::make_unique<PutResponse>();
          split.putResp = split.ownResp.get();
          split.startRow = r;
          split.startOffset = offset;
          split.tablet = tablet_;
          split.putReq->set_isreplop(first.putReq->isreplop());
          for (; r < rows && !f.heldBack[r]; ++r) {
            *split.putReq->add_compressedrows() = first.putReq->compressedrows(r);
            offset += first.putReq->compressedrows(r).payloadlength();
          }
          split.endRow = r;
          split.endOffset = offset;
          MapBytes(pages.iovs(), split.startOffset, split.endOffset, split);
        }
        f.op = &splits.front();
      }
    }
    f.isReplOp = f.op != nullptr && first.putReq->isreplop();
    if (f.op != nullptr && std::ranges::any_of(vektPutVec_, [](ApiCommonPut* row) {
          return row->IsZSIGenerateVersionId();
        })) {
      f.zsiPutRespArr.resize(vektPutVec_.size());
    }
  }

  const auto readyToSend = [&](BatchedPutOp& op) {
    op.putReq->set_isreplop(f.isReplOp);
    op.putReq->set_schemaversion(table.schemaVersion());
    op.putResp->Clear();
  };
  WriteQueue& queue = g_WriteQueue();
  // The first request leaves the flusher to the queue's other buffers until its reply is read,
  // unless its server has enough unanswered already: then this flusher waits for it, as a slow
  // server's flushers all come to, and the queue fills behind them.
  if (f.step == FlushState::Step::kSend && mayLeave && f.op != nullptr && err == 0 &&
      queue.BeginUnanswered(f.op->tablet.fid().cid)) {
    BatchedPutOp& op = *f.op;
    f.unansweredTo = op.tablet.fid().cid;
    readyToSend(op);
    f.lent.emplace(*op.putReq, creds_);
    f.putTry.emplace(core, tableRef, op.tablet.fid(), op.putReq, op.putResp, op.iovs);
    f.step = FlushState::Step::kAnswer;
    HoldRef();
    if (f.putTry->Send(PutReplied, this)) return 0;
    // No server cached for the tablet's container: the whole call is made here.
    --pbRef_;  // The queue's reference is still held.
    queue.EndUnanswered(f.unansweredTo);
    f.putTry.reset();
    f.lent.reset();
    f.step = FlushState::Step::kSend;
  }
  // The first request's outcome, when it was sent without waiting.
  std::optional<int> answered;
  if (f.step == FlushState::Step::kAnswer) {
    queue.EndUnanswered(f.unansweredTo);
    int result = 0;
    if (!f.putTry->Finish(&result)) result = f.putTry->Rest();
    f.putTry.reset();
    f.lent.reset();
    answered = result;
  }
  std::vector<std::unique_ptr<ZSIPutResponse>>& zsiPutRespArr = f.zsiPutRespArr;
  bool& updateSchema = f.updateSchema;
  BatchedPutOp*& op = f.op;

  while (op != nullptr && err == 0) {
    TabletBackoff backoff;
    for (;;) {
      if (answered) {
        err = *std::exchange(answered, std::nullopt);
      } else {
        readyToSend(*op);
        const LentCredentials lent(*op->putReq, creds_);
        err = DBPutRPC(core, tableRef, op->tablet.fid(), op->putReq, op->putResp, op->iovs);
      }
      if (op->putResp->schemaversionold()) updateSchema = true;
      if (err == ESTALE) {
        const Fid sentTo = op->tablet.fid();
        // The buffer's tablet is the one looked up when the buffer was made; a later copy of it in
        // the cache is as gone.
        if (const int lookup =
                table.LookUpPastGoneTablet(KeyOf(vektPutVec_[op->startRow]), &op->tablet)) {
          err = lookup;
          break;
        }
        if (TabletMoved(sentTo, op->tablet.fid())) {
          VEKT_TRACE(Client, Debug,
                     "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with "
                     "updated tablet%llu.%llu.%llu",
                     table.TableName(), VEKT_FID(sentTo), VEKT_FID(op->tablet.fid()));
          continue;
        }
      }
      if (err != 0) {
        if (err == EOPNOTSUPP) {
          VEKT_TRACE(Client, Err,
                     "Cannot perform put operation since the bulkload attribute is set on the "
                     "table");
        }
        VEKT_TRACE(Client, Err,
                   "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, "
                   "periodicFlush = %lld",
                   table.TableName(), STRERROR(err), VEKT_FID(op->tablet.fid()), periodicFlush);
        break;
      }
      const int rows = op->putReq->compressedrows_size();
      if (op->putResp->row_status_size() != rows) {
        VEKT_TRACE(Client, Err,
                   "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, "
                   "acks = %lld",
                   table.TableName(), VEKT_FID(op->tablet.fid()), rows,
                   op->putResp->row_status_size());
        err = -EINVAL;
        break;
      }
      RowStatusRuns read = ReadRowStatuses(
          {op->putResp->row_status().data(), static_cast<size_t>(op->putResp->row_status_size())});
      CollectVersionIds(*op, rows, read.fatalRow, vektPutVec_, &zsiPutRespArr);
      if (read.fatalRow >= 0) {
        VEKT_TRACE(Client, Err,
                   "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, row %lld status "
                   "%lld, error = %lld",
                   table.TableName(), VEKT_FID(op->tablet.fid()), op->startRow + read.fatalRow,
                   op->putResp->row_status(read.fatalRow), read.fatalErr);
        err = read.fatalErr;
        break;
      }
      if (read.allSucceeded(rows)) {
        if (op->putResp->has_putts()) table.setLastUpdateTime(op->putResp->putts());
        break;
      }
      if (read.allRetry(rows)) {
        SleepFor(backoff.Next());
        continue;
      }
      if (read.allRange(rows)) {
        table.InvalidateTabletEntry(op->tablet);
        SleepFor(backoff.Next());
        if (const int lookup =
                table.GetTabletEntry(KeyOf(vektPutVec_[op->startRow]), &op->tablet)) {
          err = lookup;
          break;
        }
        continue;
      }
      // A mix: each run of rows that did not succeed becomes a request of its own.
      if (op->putResp->has_putts()) table.setLastUpdateTime(op->putResp->putts());
      VEKT_TRACE(Client, Debug,
                 "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE/ErrContainerNotOnNode /+ "
                 "EAGAIN [success = %lld, retry = %lld, erange = %lld ] rows = %lld",
                 table.TableName(), VEKT_FID(op->tablet.fid()), read.succeeded, read.retry,
                 read.range, rows);
      if (!isRunnel_) {
        WithLaterPutsOfTheirKeys(
            std::span(vektPutVec_)
                .subspan(static_cast<size_t>(op->startRow), static_cast<size_t>(rows)),
            read.runs);
        // Every row goes again, the stored ones only behind a refused earlier put of their key:
        // the request is sent again after a back-off, as one whose rows were all refused is, so
        // that a row refused again and again is not resent at once for as long as that lasts.
        if (read.succeeded > 0 && read.runs.size() == 1 && read.runs.front().first == 0 &&
            read.runs.front().end == rows && read.runs.front().firstStatus != ERANGE) {
          SleepFor(backoff.Next());
          continue;
        }
      }
      std::vector<uint64_t> rowStart(rows + 1, op->startOffset);
      for (int r = 0; r < rows; ++r) {
        rowStart[r + 1] = rowStart[r] + op->putReq->compressedrows(r).payloadlength();
      }
      for (const RowStatusRuns::Run& run : read.runs) {
        BatchedPutOp& split = splits.emplace_back();
        split.ownReq = std::make_unique<PutRequest>();
        split.putReq = split.ownReq.get();
        split.ownResp = std::make_unique<PutResponse>();
        split.putResp = split.ownResp.get();
        split.startRow = op->startRow + run.first;
        split.endRow = op->startRow + run.end;
        split.startOffset = rowStart[run.first];
        split.endOffset = rowStart[run.end];
        if (run.firstStatus == ERANGE) {
          table.InvalidateTabletEntry(op->tablet);
          SleepFor(backoff.Next());
          if (const int lookup =
                  table.GetTabletEntry(KeyOf(vektPutVec_[split.startRow]), &split.tablet)) {
            err = lookup;
            break;
          }
        } else {
          split.tablet = op->tablet;
        }
        for (int r = run.first; r < run.end; ++r) {
          *split.putReq->add_compressedrows() = op->putReq->compressedrows(r);
        }
        MapBytes(pages.iovs(), split.startOffset, split.endOffset, split);
      }
      break;
    }
    if (op != &first) splits.pop_front();
    op = splits.empty() ? nullptr : &splits.front();
  }
  splits.clear();
  // Rows answered stale go again once their callbacks have had them: later flushes of their range
  // wait until then, or hold their rows of those keys back themselves.
  const bool stale = err == ESTALE;
  const std::vector<bool>& heldBack = f.heldBack;
  const bool answerLate = stale || f.numHeldBack > 0;
  if (answerLate) {
    table_->AnswerStaleBehind(this, /*passOn=*/stale && !f.allHeldBack);
  } else {
    table_->FlushAnswered(this);
  }
  const size_t heldCount = heldBack.size();
  const auto isHeldBack = [&](size_t i) { return i < heldCount && heldBack[i]; };

  // A tablet still stale after a fresh lookup may mean the table itself was replaced.
  if (err == ESTALE) client_->ForgetTablePath(table.TableName());
  // A synchronous row held back fails as the flush would.
  int failed = err;
  for (size_t i = 0; failed == 0 && i < heldBack.size(); ++i) {
    ApiCommonPut* row = vektPutVec_[i];
    if (isHeldBack(i) && !row->isAsyncRequest() && !row->isBufferedRequest()) failed = ESTALE;
  }
  if (failed != 0 && periodicFlush && !f.refused && !isGateway_ && hasSyncRequest_) {
    VEKT_TRACE(Client, Err, "Marking Flush-failed for table %s", table.TableName());
    table_->set_periodic_flush_failed(failed);
  }

  // Completion. Rows that their owners keep are forgotten on every flush, whatever it held. The
  // rows held back go in a report of their own.
  const uint64_t schemaVn = table.schemaVersion();
  ApiCommonPut* startRequest = nullptr;
  ApiCommonPut* last = nullptr;
  ApiCommonPut* staleStart = nullptr;
  ApiCommonPut* staleLast = nullptr;
  int64_t completing = 0;
  // The rows have gone cold since they were encoded, while the request was out: each is asked for
  // some rows ahead of its turn, as the encoding asks (row_block.cc). The counts are read once, as
  // the rows' calls could change the vectors for all the compiler knows, and each row's type once.
  constexpr size_t kFieldsAhead = 8;
  const size_t rowCount = vektPutVec_.size();
  const size_t idCount = zsiPutRespArr.size();
  for (size_t i = 0; i < rowCount && i < kFieldsAhead; ++i) vektPutVec_[i]->Prefetch(false);
  for (size_t i = 0; i < rowCount; ++i) {
    if (i + kFieldsAhead < rowCount) vektPutVec_[i + kFieldsAhead]->Prefetch(false);
    ApiCommonPut*& row = vektPutVec_[i];
    if (const uint8_t type = row->getType(); isAsyncType(type) || isBufferedType(type)) {
      ++completing;
      ApiCommonPut*& chainStart = isHeldBack(i) ? staleStart : startRequest;
      ApiCommonPut*& chainLast = isHeldBack(i) ? staleLast : last;
      if (chainLast != nullptr) {
        chainLast->setNext(row);
      } else {
        chainStart = row;
      }
      chainLast = row;
      row->setSchemaVn(schemaVn);
      if (i < idCount && zsiPutRespArr[i] != nullptr && row->IsZSIGenerateVersionId()) {
        row->ProcessZSIPutResponse(*zsiPutRespArr[i], schemaVn);
      }
    }
    if (!row->shouldBeFreedDuringFlush()) row = nullptr;
  }
  VEKT_TRACE(Client, Debug, "FlushPut: Table %s, Found %lld async rows issuing callbacks",
             table.TableName(), completing);
  {
    // The callbacks may flush or close what they put to; this buffer ends only after they return.
    const CompletingPuts inCompletion(this);
    if (staleStart != nullptr) {
      staleLast->setNext(nullptr);
      staleStart->callBack(ESTALE);
    }
    if (startRequest != nullptr) {
      last->setNext(nullptr);
      startRequest->callBack(err);
    }
    // After a stale answer, once the callbacks that take the rows' places for their retries have
    // returned; those only note and queue. The gateway's, which may flush, come after it.
    if (answerLate) table_->FlushAnswered(this);
    for (ApiCommonPut* row : vektPutVec_) {
      if (row != nullptr) row->releaseAsyncBufferedInternalReference();
    }
    if (isGateway_) {
      for (size_t i = 0; i < vektPutVec_.size(); ++i) {
        ApiCommonPut* row = vektPutVec_[i];
        if (row != nullptr && row->getARow() != nullptr)
          row->gatewayCallback(isHeldBack(i) ? ESTALE : err);
      }
    }
  }
  if (updateSchema && table.schema() != nullptr) (void)table.schema()->UpdateSchema();
  const int64_t millis = err == 0 ? f.timer.SlowMillis() : -1;
  flush_.reset();  // `f` and what refers into it end here.

  // What a synchronous caller that waited for the buffer reads: its row may have been held back.
  flushError_ = failed;
  VEKT_TRACE(Client, Debug,
             " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = %lld, err = %lld",
             table.TableName(), this, periodicFlush, failed);
  if (millis >= 0) {
    VEKT_TRACE(Client, Err, "FlushPut for table %s with fid %llu.%llu.%llu took %lld ms",
               table.TableName(), VEKT_FID(table.fid()), millis);
  }
  if (PutBufferController* controller = controller_) {
    controller->ReturnFlushPermission(this);
    controller_ = nullptr;
    LeavePutBufferController(controller, this);
  }
  table_->MarkPutBufferClean(this);
  return failed;
}

bool CompletingPutsOnThisThread() { return t_completing != nullptr; }

bool CompletingOnThisThread(const DbClntPutBuffer* pbuf) {
  for (const CompletingPuts* c = t_completing; c != nullptr; c = c->outer) {
    if (c->buffer == pbuf) return true;
  }
  return false;
}

}  // namespace vekt::fs
