/*
 * Tracks one file's buffers from adoption until they are clean, and keeps overlapping ones in
 * order. Adopt makes a buffer current or submits it; a current one is submitted when full,
 * replaced, idle, or needed by a flush or read. Submit counts the older buffers that overlap it
 * and starts the flush if there are none. MarkBufferClean lowers those counts, starts whatever
 * became free and wakes the waiters. Flushes, reads, throttled writers and inline writers wait on
 * the same condition variable.
 */
#include "file/writeback/inode_write_state.h"

#include <algorithm>
#include <utility>

#include "file/inode/inode.h"
#include "file/writeback/client_write_buffer.h"
#include "file/writeback/idle_flusher.h"
#include "file/writeback/write_queue.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kEverything = UINT64_MAX;

void StartFlush(VekClntWriteBuffer* buffer) {
  // An inline buffer is left to its writer, who waits in AwaitTurn or asks MayGo.
  if (!buffer->flushesInline) g_WriteQueue().Enq(buffer);
}

}  // namespace

InodeWriteState::~InodeWriteState() { const std::lock_guard lastCleanerHasLeft(mutex_); }

InodeWriteState* InodeWriteState::Of(const Inode& inode) {
  return inode.writeState.get<InodeWriteState>();
}

bool InodeWriteState::ExtendCurrent(WritePiece& piece) {
  const std::lock_guard lock(mutex_);
  if (wbuf_ == nullptr) return false;
  const bool accepted = wbuf_->Accepts(piece);
  // Submits in two cases: the buffer refuses the piece, or it took some and is now full. The
  // result tells them apart.
  if (!accepted || wbuf_->builder.AddClusters(piece)) SubmitCurrent();
  return accepted;
}

void InodeWriteState::Adopt(VekClntWriteBuffer* buffer, bool submit) {
  const std::lock_guard lock(mutex_);
  // Room for this buffer's submission and for that of the current one, before anything changes:
  // whatever is current can then always be submitted.
  if (submitted_.capacity() - submitted_.size() < 2) submitted_.reserve(2 * submitted_.size() + 4);
  // With no buffers left, the cached size is what the servers have. FlushForRead needs that value,
  // and the writer raises the size only after this call.
  if (wbufCount_++ == 0) storedSize_ = inode_.fileSize();
  SubmitCurrent();  // Another writer's, which came while this one was being filled.
  if (submit || !idle_.Append(buffer)) return Submit(buffer);
  wbuf_ = buffer;
}

void InodeWriteState::SubmitCurrent() {
  if (wbuf_ == nullptr) return;
  idle_.Remove(wbuf_);
  Submit(std::exchange(wbuf_, nullptr));
}

void InodeWriteState::Submit(VekClntWriteBuffer* buffer) {
  buffer->builder.Close();
  Submitted fresh = {buffer->builder.startPos(), buffer->builder.limitPos(), ++lastSequence_, 0,
                     buffer};
  VEKT_TRACE(Client, Debug, "Enqueued wbuf_ for flush, startPos %lu endPos %lu flushInline %d",
             fresh.start, fresh.limit - 1, buffer->flushesInline);
  // Sequential writes skip the scan, as they start at or beyond every submitted limit. Otherwise,
  // with [0, 100) and [50, 150) submitted, a new [80, 120) gets 2 blockers and waits for both.
  if (fresh.start < submittedLimit_) {
    for (const Submitted& older : submitted_) {
      if (!older.Overlaps(fresh.start, fresh.limit)) continue;
      VEKT_TRACE(Client, Debug, "wb[%lu, %lu] waiting for wb[%lu, %lu] ", fresh.start,
                 fresh.limit - 1, older.start, older.limit - 1);
      ++fresh.blockers;
    }
  }
  submittedLimit_ = std::max(submittedLimit_, fresh.limit);
  submitted_.push_back(fresh);
  if (fresh.blockers == 0) return StartFlush(buffer);
  ++numBlocked_;
}

std::vector<InodeWriteState::Submitted>::iterator InodeWriteState::Find(
    const VekClntWriteBuffer* buffer) {
  return std::ranges::find(submitted_, buffer, &Submitted::buffer);
}

void InodeWriteState::MarkBufferClean(VekClntWriteBuffer* buffer, int err) {
  const std::lock_guard lock(mutex_);
  const auto found = Find(buffer);
  const Submitted clean = *found;
  if (err == 0) storedSize_ = std::max(storedSize_, clean.limit);
  if (wbufErr_ == 0) wbufErr_ = err;
  // Only younger buffers can be waiting for this one, so the scan starts behind it, and it stops
  // once nothing is blocked. In the example of [80, 120), the first clean buffer lowers the count
  // to 1 and the second starts the flush.
  for (auto it = submitted_.erase(found); numBlocked_ > 0 && it != submitted_.end(); ++it) {
    if (!it->Overlaps(clean.start, clean.limit) || --it->blockers > 0) continue;
    --numBlocked_;
    StartFlush(it->buffer);
  }
  // While others remain, the limit may be too high, which costs a needless scan but misses no
  // overlap.
  if (submitted_.empty()) submittedLimit_ = 0;
  --wbufCount_;
  cleaned_.notify_all();

  // Whoever flushes and then lets go of the file should find that its hold was the last. That hold
  // may go at once, but the destructor waits for this lock.
  buffer->inode.ResetUnlessLast();
}

void InodeWriteState::AwaitTurn(const VekClntWriteBuffer* buffer) {
  std::unique_lock lock(mutex_);
  // The buffer must have been submitted and not yet marked clean, or Find has nothing to return.
  cleaned_.wait(lock, [&] { return Find(buffer)->blockers == 0; });
}

bool InodeWriteState::MayGo(const VekClntWriteBuffer* buffer) {
  const std::lock_guard lock(mutex_);
  return Find(buffer)->blockers == 0;
}

void InodeWriteState::RecordFailure(int err) {
  const std::lock_guard lock(mutex_);
  if (wbufErr_ == 0) wbufErr_ = err;
  // Throttled writers also wait for an error, so they have to be woken here.
  cleaned_.notify_all();
}

void InodeWriteState::AwaitWriterTurn(CallbackFunc* cb, void* arg) {
  std::unique_lock lock(turnMutex_);
  if (std::exchange(turnTaken_, true)) {
    turnWaiters_.emplace_back(cb, arg);
    return;
  }
  // The callback runs without the lock, because it may end its turn, or ask for another, before it
  // returns.
  lock.unlock();
  cb(arg, 0);
}

void InodeWriteState::EndWriterTurn() {
  std::unique_lock lock(turnMutex_);
  if (turnWaiters_.empty()) {
    turnTaken_ = false;
    return;
  }
  // `turnTaken_` stays true: the turn passes straight to the first waiter, and a newcomer cannot
  // slip in between.
  const auto [cb, arg] = turnWaiters_.front();
  turnWaiters_.pop_front();
  lock.unlock();
  cb(arg, 0);
}

void InodeWriteState::Throttle(uint32_t limit) {
  if (wbufCount_ <= limit) return;
  VEKT_TRACE(Client, Debug, "Enter throttle for bufs");
  std::unique_lock lock(mutex_);
  cleaned_.wait(lock, [&] { return wbufCount_ <= limit || wbufErr_ != 0; });
  VEKT_TRACE(Client, Debug, "Exit throttle for bufs");
}

// Later buffers are not waited for, so busy writers cannot hold a flush up for ever.
void InodeWriteState::AwaitRange(std::unique_lock<std::mutex>& lock, uint64_t from, uint64_t to) {
  // Sequence numbers grow with each submission, so those up to this one are exactly the buffers
  // submitted so far.
  const uint64_t last = lastSequence_;
  cleaned_.wait(lock, [&] {
    return std::ranges::none_of(submitted_, [&](const Submitted& pending) {
      return pending.sequence <= last && pending.Overlaps(from, to);
    });
  });
}

int InodeWriteState::FlushBuffers(uint64_t flushToPos, bool wait) {
  const uint64_t limit = flushToPos != 0 ? flushToPos : kEverything;
  std::unique_lock lock(mutex_);
  if (wbuf_ != nullptr && wbuf_->builder.startPos() <= limit) SubmitCurrent();
  // Without waiting, 0 may just mean that buffers are still on their way.
  if (!wait) return wbufCount_ == 0 ? wbufErr_.load() : 0;
  AwaitRange(lock, 0, limit);
  // The deferred operation can block, and holding the lock meanwhile would stop other buffers of
  // this file from being marked clean.
  lock.unlock();
  idle_.RunDeferredOpNow(inode_, InodeDeferredOpType::SETMTIME);
  return wbufErr_;
}

void InodeWriteState::FlushForRead(uint64_t startPos, uint64_t endPos) {
  if (wbufCount_ == 0) return;
  std::unique_lock lock(mutex_);
  // To a server the file ends, or has no chunk, where only a buffer further on has made a hole.
  const uint64_t limit = endPos < storedSize_ ? endPos + 1 : kEverything;
  if (wbuf_ != nullptr && wbuf_->builder.startPos() < limit &&
      startPos < wbuf_->builder.limitPos()) {
    SubmitCurrent();
  }
  AwaitRange(lock, startPos, limit);
}

uint64_t InodeWriteState::MaxBufPosition() {
  const std::lock_guard lock(mutex_);
  uint64_t position = wbuf_ != nullptr ? wbuf_->builder.limitPos() : 0;
  for (const Submitted& pending : submitted_) position = std::max(position, pending.limit);
  return position;
}

void InodeWriteState::FlushIfIdle(uint64_t cutoff) {
  const std::lock_guard lock(mutex_);
  // A buffer listed after the cutoff stays current, so a writer who has just begun it can go on
  // filling it.
  if (wbuf_ != nullptr && wbuf_->timestamp <= cutoff) SubmitCurrent();
}

void InodeWriteState::DiscardCurrent() {
  std::unique_lock lock(mutex_);
  // Detached and unlisted under the lock before it is freed, so neither the file nor the idle list
  // can still reach it.
  VekClntWriteBuffer* const buffer = std::exchange(wbuf_, nullptr);
  if (buffer == nullptr) return;
  idle_.Remove(buffer);
  --wbufCount_;
  lock.unlock();
  buffer->Free(nullptr);
}

}  // namespace vekt::fs
