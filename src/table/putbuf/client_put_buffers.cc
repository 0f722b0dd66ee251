#include "table/putbuf/client_put_buffers.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "cluster/settings/settings.h"
#include "file/path/file_caches.h"
#include "table/putbuf/put_buffer.h"
#include "table/putbuf/table_puts.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

thread_local StaleAnswerFence* t_fence = nullptr;

}  // namespace

ClientPutBuffers::ClientPutBuffers(ClientCore& core, FileCaches* pathCaches)
    : core_(core), pathCaches_(pathCaches) {}

void ClientPutBuffers::ForgetTablePath(std::string_view path) {
  if (pathCaches_ != nullptr && !path.empty()) pathCaches_->DeletePathFromCache(path);
}

ClientPutBuffers::~ClientPutBuffers() {
  // Each pass takes every open buffer of the oldest one's table.
  while (DbClntPutBuffer* pbuf = PinOldest([](DbClntPutBuffer*) { return Pick::kTake; })) {
    InodeRef table = InodeRef::Share(*pbuf->tableHold_);
    TablePuts* puts = pbuf->table_;
    pbuf->Free(nullptr);
    (void)puts->FlushPutBuffers(/*takeRecord=*/false);
  }
  // A flusher frees its buffer after cleaning it, so some may be freed after the flushes end.
  std::unique_lock lock(liveMtx_);
  liveCv_.wait(lock, [&] { return live_ == 0; });
}

void ClientPutBuffers::FlushOpenBuffers() {
  if (CompletingPutsOnThisThread()) {
    // A completion that closes its connection: the buffer it completes ends only after it
    // returns, so the buffers are handed to the flushers and nothing is waited for.
    FlushOldBuffers(MonotonicMicros() / 1'000'000, 0);
    return;
  }
  uint64_t end = 0;
  {
    const std::lock_guard lock(listMtx_);
    end = nextSerial_;
  }
  // Each pass flushes the whole table of the oldest buffer not yet tried, so it seldom takes more
  // passes than there are tables. The list is in creation order, serials rising; a buffer that
  // stays open (its feed's controller holds it back) is tried once.
  std::unordered_set<uint64_t> tried;
  while (DbClntPutBuffer* pbuf = PinOldest([&](DbClntPutBuffer* candidate) {
           if (candidate->serial_ >= end) return Pick::kStop;
           return tried.contains(candidate->serial_) ? Pick::kSkip : Pick::kTake;
         })) {
    tried.insert(pbuf->serial_);
    const InodeRef table = InodeRef::Share(*pbuf->tableHold_);
    TablePuts* puts = pbuf->table_;
    pbuf->Free(nullptr);
    // The record stays for the table's next put or flush, which reports it.
    if (const int err = puts->FlushPutBuffers(/*takeRecord=*/false); err != 0) {
      VEKT_TRACE(Client, Err, "Buffered puts of table %s failed at the close of a connection: %d",
                 puts->table().TableName(), err);
    }
  }
}

uint64_t ClientPutBuffers::WaitForStaleAnswers() {
  uint64_t ended = 0;
  if (NoStaleAnswerUnderWay(&ended)) return ended;
  std::unique_lock lock(staleMtx_);
  staleCv_.wait(lock, [&] { return NoStaleAnswerUnderWay(&ended); });
  return ended;
}

bool ClientPutBuffers::NoStaleAnswerUnderWay(uint64_t* ended) const {
  // Ended first: an answer that begins after this read is told by the begun count.
  *ended = staleEnded_.load();
  return staleBegun_.load() == *ended;
}

void ClientPutBuffers::EndStaleAnswer() {
  {
    const std::lock_guard lock(staleMtx_);
    staleEnded_.fetch_add(1);
  }
  staleCv_.notify_all();
}

StaleAnswerFence::StaleAnswerFence(const ClientPutBuffers& buffers, uint64_t ended)
    : buffers_(buffers), ended_(ended), outer_(std::exchange(t_fence, this)) {}

StaleAnswerFence::~StaleAnswerFence() { t_fence = outer_; }

bool StaleAnswerFence::Admits(const ClientPutBuffers& buffers, bool tableGone) {
  StaleAnswerFence* const fence = t_fence;
  if (fence == nullptr || &fence->buffers_ != &buffers) return true;
  if (!tableGone && buffers.staleBegun_.load() == fence->ended_) return true;
  fence->refused_ = true;
  fence->tableGone_ = tableGone;
  return false;
}

void ClientPutBuffers::BufferMade() {
  const std::lock_guard lock(liveMtx_);
  ++live_;
}

void ClientPutBuffers::BufferGone() {
  // Signalled under the lock, so that the destructor cannot return before this thread is done.
  const std::lock_guard lock(liveMtx_);
  if (--live_ == 0) liveCv_.notify_all();
}

void ClientPutBuffers::AddToGlobalList(DbClntPutBuffer* pbuf) {
  const std::lock_guard lock(listMtx_);
  pbuf->serial_ = nextSerial_++;
  TablePuts::AppendToList(&pbHead_, &pbTail_, pbuf);
  ++numOpen_;
}

void ClientPutBuffers::RemoveFromGlobalList(DbClntPutBuffer* pbuf) {
  const std::lock_guard lock(listMtx_);
  TablePuts::RemoveFromList(&pbHead_, &pbTail_, pbuf);
  --numOpen_;
}

int ClientPutBuffers::numOpenBuffers() const {
  const std::lock_guard lock(listMtx_);
  return numOpen_;
}

template <typename Wanted>
DbClntPutBuffer* ClientPutBuffers::PinOldest(Wanted wanted) {
  const std::lock_guard lock(listMtx_);
  for (DbClntPutBuffer* pbuf = pbHead_; pbuf != nullptr; pbuf = pbuf->next_) {
    const Pick pick = wanted(pbuf);
    if (pick == Pick::kStop) break;
    if (pick == Pick::kSkip) continue;
    // A buffer on the list is open, so its maker's reference is still held.
    pbuf->HoldRef();
    return pbuf;
  }
  return nullptr;
}

int ClientPutBuffers::FlushOldBuffers(uint64_t now, uint64_t interval) {
  // Every step starts again at the head, for a buffer's links go stale once it leaves the list,
  // and passes over what this pass has offered: a buffer that its controller holds back, or that
  // another thread is taking, is left for the next pass and keeps no younger one waiting.
  std::unordered_set<uint64_t> offered;
  for (;;) {
    DbClntPutBuffer* pbuf = PinOldest([&](DbClntPutBuffer* candidate) {
      // The list is in creation order: the first young buffer ends the walk.
      if (now < candidate->ctime_ || now - candidate->ctime_ < interval) return Pick::kStop;
      return offered.contains(candidate->serial_) ? Pick::kSkip : Pick::kTake;
    });
    if (pbuf == nullptr) break;
    offered.insert(pbuf->serial_);
    VEKT_TRACE(Client, Debug, "PeriodicFlusher flushing PutBuffer %p", pbuf);
    // The buffer's own hold may go with it, under the locks below: keep one of our own.
    const InodeRef table = InodeRef::Share(*pbuf->tableHold_);
    TablePuts& puts = *pbuf->table_;
    std::unique_lock tableLock(puts.putMtx_);
    pbuf->Lock();
    --pbuf->pbRef_;
    if (pbuf->valid_) {
      bool mustWait = false;
      (void)puts.FlushPutBuffer(tableLock, pbuf, &mustWait, /*periodicFlush=*/true,
                                /*waitForPermission=*/false);
      pbuf->Unlock();
    } else {
      pbuf->UnlockAndInternalFree();
    }
  }
  return static_cast<int>(offered.size());
}

int ClientPutBuffers::StartPeriodicFlusher() {
  if (periodicFlusherRuns()) return 0;
  ClientThreads& threads = core_.threads();
  const int err = threads.StartOnce("PutBufFlusher", [this, &threads] {
    for (;;) {
      const int interval = g_settings.putBufferPeriodicFlushInterval;
      const uint64_t now = MonotonicMicros() / 1'000'000;
      FlushOldBuffers(now, static_cast<uint64_t>(interval));
      if (!threads.SleepUnlessClosing(std::chrono::seconds(interval))) break;
    }
    VEKT_TRACE(Client, Debug, "PeriodicFlusher terminating");
  });
  if (err == 0) flusherRuns_.store(true, std::memory_order_release);
  return err;
}

}  // namespace vekt::fs
