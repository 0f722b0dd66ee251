#include "table/putbuf/put_buffer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/thread_kept.h"
#include "cluster/settings/java_vm.h"
#include "cluster/settings/settings.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/page_chain.h"
#include "table/putbuf/stream_feeds.h"
#include "table/putbuf/table_puts.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

std::atomic<int64_t> g_livePutBuffers = 0;

}  // namespace

// The thread's last freed buffer, made new again for its next one: a thread that sends its rows
// one buffer at a time allocates neither the buffer nor its row list nor its credentials' groups
// after its first. Freed with the thread; thread-local destructors that run after it make and
// free buffers of their own.
struct KeptPutBuffer {
  ~KeptPutBuffer() { delete buffer; }
  DbClntPutBuffer* buffer = nullptr;
};

void WaitUntilNoPutBuffers() {
  for (int64_t live = g_livePutBuffers.load(); live != 0; live = g_livePutBuffers.load()) {
    g_livePutBuffers.wait(live);
  }
}

DbClntPutBuffer* DbClntPutBuffer::AllocatePutBuffer() {
  ++g_livePutBuffers;
  DbClntPutBuffer* pbuf = nullptr;
  if (KeptPutBuffer* kept = ThreadKept<KeptPutBuffer>::Live()) {
    pbuf = std::exchange(kept->buffer, nullptr);
  }
  if (pbuf == nullptr) pbuf = new DbClntPutBuffer;
  pbuf->pbRef_ = 1;
  return pbuf;
}

void DbClntPutBuffer::KeepOrDelete(DbClntPutBuffer* pbuf) {
  KeptPutBuffer* kept = ThreadKept<KeptPutBuffer>::Live();
  if (kept == nullptr || kept->buffer != nullptr || pbuf->vektPutVec_.capacity() > kKeptRows) {
    delete pbuf;
    return;
  }
  pbuf->Renew();
  kept->buffer = pbuf;
}

void DbClntPutBuffer::Renew() {
  static_cast<PutBufferFields&>(*this) = PutBufferFields();
  flushWriteWA = {};
  creds_.Clear();
  vektPutVec_.clear();
  streams_.clear();
  tablet_.Reset();
  tablet_.set_fid(Fid());
  startKey_.clear();
  endKey_.clear();
  waiters_.clear();
  markFlushWaiters_.clear();
  pbRef_ = 0;
  flush_.reset();
  intake_.Reset();
}

void DbClntPutBuffer::AddRow(ApiCommonPut* row, uint64_t rowSize) {
  if (row == nullptr || rowSize == 0) return;
  if (const ARow* arow = row->getARow()) {
    isGateway_ = true;
    if (std::find(streams_.begin(), streams_.end(), arow->streamId) == streams_.end()) {
      streams_.push_back(arow->streamId);
    }
  }
  CountRow(row, rowSize, KindsOf(*row));
}

uint8_t DbClntPutBuffer::KindsOf(ApiCommonPut& row) {
  uint8_t kinds = row.runnelCompactionOp() ? 0 : RowIntake::kRegular;
  if (row.isAsyncRequest()) {
    kinds |= RowIntake::kAsync;
  } else if (row.isBufferedRequest()) {
    kinds |= RowIntake::kBuffered;
  } else {
    kinds |= RowIntake::kSync;
  }
  return kinds;
}

void DbClntPutBuffer::CountRow(ApiCommonPut* row, uint64_t rowSize, uint8_t kinds) {
  vektPutVec_.push_back(row);
  maxRowSize_ = std::max(maxRowSize_, rowSize);
  bytesUsed_ += rowSize;
  if (rowSize > g_settings.targetPutBufferSize) hasLargeRow_ = true;
  hasAsyncRequest_ = hasAsyncRequest_ || (kinds & RowIntake::kAsync) != 0;
  hasBufferedRequest_ = hasBufferedRequest_ || (kinds & RowIntake::kBuffered) != 0;
  hasSyncRequest_ = hasSyncRequest_ || (kinds & RowIntake::kSync) != 0;
  hasRegularPuts_ = hasRegularPuts_ || (kinds & RowIntake::kRegular) != 0;
}

void DbClntPutBuffer::Settle() {
  // In the order their slots were claimed, which is the order of their puts.
  const uint32_t claimed = intake_.Close();
  for (uint32_t i = 0; i < claimed; ++i) {
    const RowIntake::Slot& slot = intake_.slot(i);
    if (slot.row != nullptr) CountRow(slot.row, slot.size, slot.kinds);
  }
  intake_.Clear(claimed);
}

uint64_t DbClntPutBuffer::OpenRoom() const {
  // A buffer made but not yet given its first row is in no bucket; so is one taken out of its
  // bucket, and one filed ahead of its bytes (a row mutation's total) is left to the lock's way,
  // as is one whose bytes went past its bucket: the put lock's way files it again.
  if (!valid_ || flushed_ || isRunnel_ || bytesUsed_ == 0) return 0;
  const int bucket = TablePuts::BucketOf(bytesUsed_);
  if (bucket != sizeListBucketId_) return 0;
  // What shouldFlush lets a row of at most the target add.
  const uint64_t target = g_settings.targetPutBufferSize;
  const uint64_t pageRoom = (PageChain::kMaxPages - 1) * uint64_t{pbufPageSize_};
  const uint64_t full = std::min(target, pageRoom);
  if (bytesUsed_ >= full) return 0;
  uint64_t room = full - bytesUsed_;
  // Rows may take the buffer past its bucket's end, up to the end of the next one, before a row
  // takes the put lock to file it where its bytes are: the memory limit's choice of the largest
  // buffer may then see it one 8 KiB band lower than it is (at most what came in since its lock's
  // last holder let go), never more. Its byte counts, and so the limit itself and shouldFlush,
  // stay exact. The last bucket has no end: a buffer goes at most one band into it too, else one
  // whose target lies past that bound could grow to full while filed a bucket low.
  if (bucket < TablePuts::kNumSizeBuckets - 1) {
    room = std::min(room, (uint64_t(bucket + 2) << 13) - 1 - bytesUsed_);
  }
  return room;
}

void DbClntPutBuffer::Reopen() { intake_.Open(OpenRoom()); }

bool DbClntPutBuffer::shouldFlush(uint64_t needed) const {
  // The page count of the request must stay below 2^20 at this buffer's page size.
  const uint64_t pages = (bytesUsed_ + needed + pbufPageSize_ - 1) / pbufPageSize_;
  if (pages >= PageChain::kMaxPages) return true;
  const uint64_t target = g_settings.targetPutBufferSize;
  if (needed <= target) return bytesUsed_ + needed > target;
  // A large row joins small ones, but a buffer holds at most one.
  return hasLargeRow_;
}

void DbClntPutBuffer::AddWaiterOnMarkForFlush(MarkFlushWaiter* waiter) {
  waiter->ready = false;
  markFlushWaiters_.push_back(waiter);
}

void DbClntPutBuffer::WakeWaitersOnMarkForFlush() {
  for (MarkFlushWaiter* waiter : markFlushWaiters_) {
    waiter->ready = true;
    waiter->cv.notify_all();
  }
  markFlushWaiters_.clear();
}

void DbClntPutBuffer::WaitOnMarkForFlush(std::unique_lock<Mutex>& lock, MarkFlushWaiter* waiter) {
  waiter->cv.wait(lock, [&] { return waiter->ready; });
}

void DbClntPutBuffer::Reset() {
  valid_ = false;
  flushed_ = hasLargeRow_ = hasAsyncRequest_ = hasBufferedRequest_ = hasSyncRequest_ = false;
  isGateway_ = hasRegularPuts_ = false;
  for (ApiCommonPut*& row : vektPutVec_) {
    delete row;
    row = nullptr;
  }
  vektPutVec_.clear();
  streams_.clear();
  bytesUsed_ = 0;
  maxRowSize_ = 0;
  pbufPageSize_ = PageChain::kPageSize;
  tablet_.Reset();
  next_ = prev_ = nullptr;
  ctime_ = 0;
  waiters_.clear();
  if (controller_ != nullptr) {
    LeavePutBufferController(controller_, this);
    controller_ = nullptr;
  }
  startKey_.clear();
  endKey_.clear();
  isRunnel_ = false;
}

void DbClntPutBuffer::Free(JNIEnv_* /*env*/) {
  VEKT_TRACE(Client, Debug, "Free: Freeing putBuf %p", this);
  Lock();
  VEKT_CHECK(pbRef_.load() > 0);
  --pbRef_;
  UnlockAndInternalFree();
}

void DbClntPutBuffer::UnlockAndInternalFree() {
  const uint32_t refs = pbRef_.load();
  if (refs != 0) {
    VEKT_TRACE(Client, Debug,
               "UnlockAndInternalFree: putBuf %p refCount = %lld, returning without free", this,
               refs);
    Unlock();
    return;
  }
  VEKT_TRACE(Client, Debug, "UnlockAndInternalFree: Freeing putBuf %p", this);
  Unlock();
  Release();
}

void DbClntPutBuffer::FreeUnseen() {
  VEKT_TRACE(Client, Debug, "FreeUnseen: Freeing putBuf %p", this);
  VEKT_CHECK(pbRef_.load() == 1);
  pbRef_ = 0;
  Release();
}

void DbClntPutBuffer::Release() {
  ClientPutBuffers* const client = client_;
  {
    // The hold on the table goes last, with no lock of ours held.
    const InodeRef hold = std::move(tableHold_);
    KeepOrDelete(this);
  }
  if (client != nullptr) client->BufferGone();
  --g_livePutBuffers;
  g_livePutBuffers.notify_all();
}

int DbClntPutBuffer::FlushWrite(JNIEnv_** env) {
  if (*env == nullptr) *env = GetJniEnv();
  return FlushPut(/*periodicFlush=*/true, *env);
}

}  // namespace vekt::fs
