#include "stream/producer/flush_buffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "file/writeback/write_queue.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/message_rows.h"
#include "stream/producer/names.h"
#include "stream/producer/producer_ids.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/record_batch.h"
#include "stream/producer/send_buffer.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_schema.h"
#include "table/data/put_rows.h"
#include "table/data/put_try.h"
#include "table/data/table_ref.h"
#include "table/tablet/table_state.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The first row's statuses that a put reports as they are; any other becomes EINVAL.
bool KnownRowStatus(int status) {
  switch (status) {
    case 0:
    case ENOENT:
    case EAGAIN:
    case EACCES:
    case EEXIST:
    case EINVAL:
    case ERANGE:
    case EKEYEXPIRED:
      return true;
    default:
      return false;
  }
}

// Failures of a put that a later try may not meet: the servers or the way to them were down.
bool Transient(int err) {
  switch (err) {
    case EIO:
    case EAGAIN:
    case EBUSY:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The pause before a resend: 100 ms, 100 ms longer each time, at most 1 s. Once the producer's
// close has begun, a pause that would reach the time the close gives its runs ends there instead
// and returns false, as one begun after it does at once: the run is given up, not sent again.
class Pause {
 public:
  explicit Pause(const SendBufferOwner& producer) : producer_(producer) {}

  [[nodiscard]] bool Sleep() {
    immediate_ = 0;
    if (const uint64_t end = producer_.giveUpAtMicros(); end != 0) {
      const uint64_t now = MonotonicMicros();
      if (now >= end) return false;
      if (end - now <= static_cast<uint64_t>(next_.count())) {
        SleepFor(std::chrono::microseconds(end - now));
        return false;
      }
    }
    SleepFor(next_);
    next_ = std::min(next_, std::chrono::microseconds(900000)) + std::chrono::microseconds(100000);
    return true;
  }

  // Before a resend that a moved tablet asks for at once: after a few in a row it pauses as Sleep
  // does, and once the close's time is up there is none. False: the run is given up.
  [[nodiscard]] bool Resend() {
    if (producer_.closeTimeUp()) return false;
    if (++immediate_ <= kImmediateResends) return true;
    return Sleep();
  }

 private:
  static constexpr int kImmediateResends = 3;

  const SendBufferOwner& producer_;
  std::chrono::microseconds next_{100000};
  int immediate_ = 0;
};

// A run that the producer's close has no more time for: it fails, and is not sent again.
int GiveUp(int err) {
  VEKT_TRACE(StreamsClient, Err,
             "FlushWrite: producer closing, out of time after error %d: calling callbacks with %d",
             err, ETIMEDOUT);
  return ETIMEDOUT;
}

}  // namespace

RunnelFlushBuffer::RunnelFlushBuffer(PartitionSendBuffer* sendBuf, ProducerRecordBatch* head,
                                     ProducerRecordBatch* end, int numBatches, uint32_t flushSize,
                                     int err)
    : sendBuffer_(sendBuf),
      head_(head),
      end_(end),
      firstSeqnum_(head->seqnum_),
      numBatches_(numBatches),
      size_(flushSize),
      err_(err),
      putReq_(std::make_unique<PutRequest>()),
      putResp_(std::make_unique<PutResponse>()) {}

RunnelFlushBuffer::~RunnelFlushBuffer() {
  VEKT_TRACE(StreamsClient, Debug, "~RunnelFlushBuffer() start");
  if (sinfo_ != nullptr) {
    sendBuffer_->producer()->streams().CloseStream(sinfo_, err_);
    sinfo_ = nullptr;
  }
  FreeRecordBatches();
  if (pInfo_ != nullptr) std::exchange(pInfo_, nullptr)->DecRef();
  VEKT_TRACE(StreamsClient, Debug, "~RunnelFlushBuffer() end");
}

int RunnelFlushBuffer::Init() {
  if (err_ != 0) return err_;
  const SendBufferOwner& producer = *sendBuffer_->producer();
  if (producer.closeTimeUp()) {
    VEKT_TRACE(StreamsClient, Err, "Init: producer closing, out of time: calling callbacks with %d",
               ETIMEDOUT);
    return err_ = ETIMEDOUT;
  }
  // A numbered run waits out what keeps it from its tablet, as a failed put does (Send).
  Pause pause(producer);
  while ((err_ = OpenTablet()) != 0 && pInfo_ != nullptr && Transient(err_)) {
    VEKT_TRACE(StreamsClient, Info, "Init: error %d before the put: trying again", err_);
    if (!pause.Sleep()) return err_ = GiveUp(err_);
  }
  return err_;
}

int RunnelFlushBuffer::OpenTablet() {
  RunnelClient& streams = sendBuffer_->producer()->streams();
  if (sinfo_ == nullptr) {
    if (const int err = streams.OpenStream(sendBuffer_->streamName(), true, &sinfo_); err != 0) {
      sinfo_ = nullptr;
      VEKT_TRACE(StreamsClient, Err, "OpenStream in RunnelFlushBuffer constructor failed: %d", err);
      return err;
    }
  }
  VekClient& vek = *sinfo_->vekClient();
  putReq_->clear_creds();
  if (const int err = vek.AddCredentials(putReq_->mutable_creds()); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "Failed to get credentials for RunnelFlushBuffer: %d", err);
    return err;
  }
  if (const int err =
          vek.TableStateOf(*sinfo_->inode()).GetTabletEntry(sendBuffer_->rowKey().view(), &tablet_);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTabletEntry in RunnelFlushBuffer constructor failed: %d",
               err);
    return err;
  }
  const std::string& family = ProducerNames().cfmessages();
  if (const int err = vek.SchemaOf(*sinfo_->inode()).GetFamilyId(family.c_str(), &messageFamilyId_);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetFamilyId in RunnelFlushBuffer constructor failed %d", err);
    return err;
  }
  VEKT_TRACE(StreamsClient, Debug, "Init: RunnelFlushBuffer ready");
  return 0;
}

int RunnelFlushBuffer::PreparePut() {
  SendBufferOwner& producer = *sendBuffer_->producer();
  const RunnelConfig& config = producer.streams().config();
  VekClient& vek = *sinfo_->vekClient();
  TableState& table = vek.TableStateOf(*sinfo_->inode());
  if (producer.isChangelog()) putReq_->set_isreplop(true);
  putReq_->set_producerid(config.clientIdNum());
  tablet_.fid().CopyTo(putReq_->mutable_tablet());
  putReq_->set_schemaversion(table.schemaVersion());
  // A buffer made before the cluster said it takes message counts in keys has a key without the
  // bytes for one: it is sent as it is, as the put that turned the flag on was.
  if (vek.tableAdmin().dbStreamsV6SupportEnabled()) {
    const StringRef key = sendBuffer_->rowKey();
    if (!RunnelKeyFormat::VerifyBytesForMsgCountKey(&key, head_->numRecords_)) {
      VEKT_TRACE(StreamsClient, Debug, "PreparePut: row key %s has no count bytes, sent as built",
                 Printable(key.view()));
    } else {
      VEKT_TRACE(StreamsClient, Debug, "PreparePut:Batch %d new rowKey_ %s", 0,
                 Printable(key.view()));
    }
  }
  const MessageRowsLayout layout{.rowKey = sendBuffer_->rowKey(),
                                 .familyId = messageFamilyId_,
                                 .clientId = config.clientId(),
                                 .idempotent = pInfo_ != nullptr,
                                 .timestampType = sendBuffer_->timestampType_};
  return EncodeMessageRows(&jsonArena_, table, layout, head_, numBatches_,
                           static_cast<int64_t>(CurrentTimeMillis()), putReq_.get(), &iovs_);
}

int RunnelFlushBuffer::Send(std::optional<int> answered) {
  VekClient& vek = *sinfo_->vekClient();
  Inode& inode = *sinfo_->inode();
  TableState& table = vek.TableStateOf(inode);
  const TableRef ref{.inode = inode, .attributes = &table};
  const std::string_view key = sendBuffer_->rowKey().view();
  Pause pause(*sendBuffer_->producer());
  for (;;) {
    int err = 0;
    if (answered) {
      err = *std::exchange(answered, std::nullopt);
    } else {
      VEKT_TRACE(StreamsClient, Debug, "FlushWrite: sending put request");
      tablet_.fid().CopyTo(putReq_->mutable_tablet());
      putResp_->Clear();
      err = DBPutRPC(vek, ref, tablet_.fid(), putReq_.get(), putResp_.get(), iovs_);
    }
    if (err == EKEYEXPIRED) {
      if (pInfo_ != nullptr) pInfo_->expired_.store(true, std::memory_order_relaxed);
      return err;
    }
    if (err == ESTALE) {
      VEKT_TRACE(StreamsClient, Debug, "FlushWrite: put response ESTALE");
      const Fid old = tablet_.fid();
      table.InvalidateTabletEntry(tablet_);
      if (const int lookup = table.GetTabletEntry(key, &tablet_)) {
        err = lookup;
      } else if (tablet_.fid() != old) {
        VEKT_TRACE(StreamsClient, Debug,
                   "FlushWrite: Table %s, old tablet %llu.%llu.%llu, Retrying op again with "
                   "updated tablet%llu.%llu.%llu",
                   inode.name().c_str(), VEKT_FID(old), VEKT_FID(tablet_.fid()));
        if (!pause.Resend()) return GiveUp(err);
        continue;
      } else if (pInfo_ != nullptr) {
        // The table still names the tablet, whose server may not have it yet or any more: a
        // numbered run pauses and tries again, as after a transient failure.
        VEKT_TRACE(StreamsClient, Info,
                   "FlushWrite: ESTALE from an unchanged tablet: sending again");
        if (!pause.Sleep()) return GiveUp(err);
        continue;
      }
    }
    // The servers hold an idempotent producer's later batches of the partition back until this
    // one's sequence number has come, so giving it up would stop the partition for good. Sent
    // again under the same number, it is stored once whether or not the failed try stored it.
    if (err != 0 && pInfo_ != nullptr && Transient(err)) {
      VEKT_TRACE(StreamsClient, Info, "FlushWrite: DBPutRPC failed with error %d: sending again",
                 err);
      if (!pause.Sleep()) return GiveUp(err);
      continue;
    }
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        VEKT_TRACE(StreamsClient, Err,
                   "FlushWrite: Cannot perform put operation since the bulkload attribute is set "
                   "on the stream %s, tablet %llu.%llu.%llu",
                   inode.name().c_str(), VEKT_FID(tablet_.fid()));
      }
      VEKT_TRACE(StreamsClient, Err, "FlushWrite: DBPutRPC failed with error %d: calling callbacks",
                 err);
      return err;
    }
    const int rows = putReq_->compressedrows_size();
    const int acks = putResp_->row_status_size();
    const int seqnums = putResp_->runnelseqnum_size();
    if (rows != acks || rows != seqnums) {
      VEKT_TRACE(StreamsClient, Err,
                 "FlushWrite: Invalid response: should have rows (%d) == acks (%d) == numseqnums "
                 "(%d)",
                 rows, acks, seqnums);
      return EINVAL;
    }
    VEKT_TRACE(StreamsClient, Debug, "FlushWrite: received response to putRPC");
    // Buffers made from now on reserve the count bytes in their keys.
    if (putResp_->dbstreamsv6supportenabled()) vek.tableAdmin().setDBStreamsV6SupportEnabled(true);
    int rowErr = rows > 0 ? putResp_->row_status(0) : 0;
    if (!KnownRowStatus(rowErr)) rowErr = EINVAL;
    if (rowErr == EKEYEXPIRED) {
      if (pInfo_ != nullptr) pInfo_->expired_.store(true, std::memory_order_relaxed);
      return rowErr;
    }
    if (rowErr == ERANGE) {
      // A split or a move: resend at once, pausing after a few in a row, for as long as the
      // tablet keeps moving. A numbered run waits out a lookup that failed for now; it is sent
      // again to the old tablet, which sends it round here once more.
      table.InvalidateTabletEntry(tablet_);
      const int lookup = table.GetTabletEntry(key, &tablet_);
      if (lookup == 0) {
        if (!pause.Resend()) return GiveUp(rowErr);
        continue;
      }
      if (pInfo_ == nullptr || !Transient(lookup)) return lookup;
      VEKT_TRACE(StreamsClient, Info, "FlushWrite: lookup failed with error %d: sending again",
                 lookup);
      if (!pause.Sleep()) return GiveUp(lookup);
      continue;
    }
    if (rowErr == EAGAIN) {
      // Held back for an earlier number of the partition that will never come.
      if (pInfo_ != nullptr && pInfo_->Lost(head_->idempotentSeqNum_)) return EKEYEXPIRED;
      if (!pause.Sleep()) return GiveUp(rowErr);
      continue;
    }
    if (rowErr == ENOENT) VEKT_TRACE(StreamsClient, Debug, "PutRPC received ENOENT");
    if (putResp_->topicmetaold()) sendBuffer_->NeedMetadataRefresh();
    return rowErr;
  }
}

int RunnelFlushBuffer::Prepare() {
  int err = Init();
  if (err == 0 && sinfo_->inode()->primaryFid() != sendBuffer_->streamFid_) {
    // The stream was deleted and made again under its path.
    sendBuffer_->NeedMetadataRefresh();
    return ESTALE;
  }
  if (err != 0) return err;
  VEKT_TRACE(StreamsClient, Debug, "FlushWrite: preparing put request");
  err = PreparePut();
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "FlushWrite: PreparePut() failed with err %d, doing callback",
               err);
  }
  return err;
}

int RunnelFlushBuffer::Put() {
  // The thread acts as the producer's user from the first look-up on, so that the put carries
  // that user's credentials, which Init takes; the callbacks run as the thread's own.
  const ClientUserScope user(sendBuffer_->producer()->streams());
  const int err = Prepare();
  return err != 0 ? err : Send();
}

bool RunnelFlushBuffer::StartPut() {
  const ClientUserScope user(sendBuffer_->producer()->streams());
  int err = Prepare();
  if (err == 0) {
    VekClient& vek = *sinfo_->vekClient();
    Inode& inode = *sinfo_->inode();
    const TableRef ref{.inode = inode, .attributes = &vek.TableStateOf(inode)};
    VEKT_TRACE(StreamsClient, Debug, "FlushWrite: sending put request");
    putResp_->Clear();
    putTry_ =
        std::make_unique<PutTry>(vek, ref, tablet_.fid(), putReq_.get(), putResp_.get(), iovs_);
    // From here the reply may queue the buffer, and a flusher end it, at any moment.
    if (putTry_->Send(PutReplied, this)) return true;
    putTry_.reset();
    err = Send();
  }
  putDone_ = err;
  return false;
}

void RunnelFlushBuffer::PutReplied(void* arg, int /*err*/) {
  // The reply's outcome is in the try; the queue never blocks its caller.
  (void)g_WriteQueue().Enq(static_cast<RunnelFlushBuffer*>(arg));
}

int RunnelFlushBuffer::TakeAnswer() {
  const ClientUserScope user(sendBuffer_->producer()->streams());
  int err = 0;
  if (!putTry_->Finish(&err)) err = putTry_->Rest();
  putTry_.reset();
  return Send(err);
}

int RunnelFlushBuffer::FlushWrite(JNIEnv_** env) {
  if (*env == nullptr) *env = GetJniEnv();
  const int err = putTry_ ? TakeAnswer() : putDone_ ? *putDone_ : Put();
  // A numbered run given up leaves a gap in the partition's numbers that the servers hold every
  // later one back for.
  if (err != 0 && pInfo_ != nullptr && head_ != nullptr) pInfo_->LoseFrom(head_->idempotentSeqNum_);
  VEKT_TRACE(StreamsClient, Debug, "FlushWrite: making callbacks err: %d", err);
  if (head_ != nullptr && head_->records_ != nullptr) {
    head_->records_->record_->DoCallbacks(putResp_.get(), head_, numBatches_,
                                          sendBuffer_->feedIndex(), err, *env);
  }
  if (err_ == 0) err_ = err;
  return 0;
}

int RunnelFlushBuffer::FreeRecordBatches() {
  int count = 0;
  while (ProducerRecordBatch* b = head_) {
    if (pInfo_ != nullptr) completedSeqNums_.push_back(b->idempotentSeqNum_);
    head_ = b->next_;
    if (b->claim_.GetClaimSz() != 0) b->claim_.pool()->ReleaseClaim(&b->claim_);
    delete b;
    ++count;
  }
  end_ = nullptr;
  return count;
}

void RunnelFlushBuffer::Free(JNIEnv_* env) {
  const int count = FreeRecordBatches();
  numBatches_ -= count;
  sendBuffer_->FlusherDone(this, count, env);
}

}  // namespace vekt::fs
