// The write buffers of one file, and the order in which they may go out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "file/inode/inode_state.h"

namespace vekt::fs {

class IdleFlusherList;
class Inode;
class VekClntWriteBuffer;
struct WritePiece;

// A file has at most one current buffer, which writes extend, and any number of submitted ones. A
// submitted buffer goes out as soon as every older one that it overlaps is clean. So overlapping
// bytes reach the servers in the order of their writes, and submitting never waits.
//
// Thread-safe. Every caller holds the inode, and so does every buffer. Only what says so blocks.
class InodeWriteState final : public BufferedWrites {
 public:
  InodeWriteState(Inode& inode, IdleFlusherList& idle) : inode_(inode), idle_(idle) {}
  ~InodeWriteState() override;

  // Null for a file that has not been written.
  static InodeWriteState* Of(const Inode& inode);

  // Submits the buffers up to `flushToPos`, or all if that is 0. With `wait`, blocks until they are
  // clean and a deferred modification time has been sent. Returns the flush error; without `wait`,
  // only if no buffer is left.
  int FlushBuffers(uint64_t flushToPos, bool wait) override;
  bool HasPendingBuffers() const override { return wbufCount_ != 0; }

  // Blocks until the servers can answer a read of these bytes, `endPos` included.
  void FlushForRead(uint64_t startPos, uint64_t endPos);

  // One past the last buffered byte; 0 without buffers.
  uint64_t MaxBufPosition();

  // The first failure of a flush. From then on writes are refused and buffers dropped unsent.
  int hasFlushError() const { return wbufErr_; }
  // Makes `err` that failure, unless there is one.
  void RecordFailure(int err);

  // For writers.

  // Adds the front of `piece` to the current buffer. False, having submitted that buffer, if it
  // takes nothing. Out of memory, throws std::bad_alloc with the buffer and `piece` unchanged.
  [[nodiscard]] bool ExtendCurrent(WritePiece& piece);
  // Takes over a new buffer, as the current one or submitted. The inode's size does not cover it
  // yet. Out of memory, throws std::bad_alloc with nothing changed: the buffer is still the
  // caller's.
  void Adopt(VekClntWriteBuffer* buffer, bool submit);
  // Blocks until a buffer that flushes inline may go.
  void AwaitTurn(const VekClntWriteBuffer* buffer);
  // Whether it may go now.
  bool MayGo(const VekClntWriteBuffer* buffer);
  // Blocks while the file has more than `limit` buffers and no error.
  void Throttle(uint32_t limit);
  bool MustThrottle(uint32_t limit) const { return wbufCount_ > limit && wbufErr_ == 0; }

  // Writers that must not block take turns, in the order in which they asked, so that a writer
  // who waits elsewhere is not overtaken. `cb(arg, 0)` runs when the caller's turn has come:
  // inside this call, or in the EndWriterTurn of the writer before. The writer ends its turn once.
  void AwaitWriterTurn(CallbackFunc* cb, void* arg);
  void EndWriterTurn();

  // Ends a submitted buffer. Leaves it its hold on the inode only if that is the last.
  void MarkBufferClean(VekClntWriteBuffer* buffer, int err);

  // For the idle flusher.

  // Submits the current buffer if it was listed no later than `cutoff`.
  void FlushIfIdle(uint64_t cutoff);
  void DiscardCurrent();

 private:
  struct Submitted {
    bool Overlaps(uint64_t from, uint64_t to) const { return start < to && from < limit; }

    uint64_t start;
    uint64_t limit;  // One past the last byte.
    uint64_t sequence;
    uint32_t blockers;  // Older buffers that overlap it.
    VekClntWriteBuffer* buffer;
  };

  // All of these need the lock.
  void SubmitCurrent();
  void Submit(VekClntWriteBuffer* buffer);
  std::vector<Submitted>::iterator Find(const VekClntWriteBuffer* buffer);
  void AwaitRange(std::unique_lock<std::mutex>& lock, uint64_t from, uint64_t to);

  Inode& inode_;
  IdleFlusherList& idle_;
  std::atomic<int> wbufErr_ = 0;  // Both change under the lock.
  std::atomic<uint32_t> wbufCount_ = 0;

  // Guards all below and the current buffer. Taken before the locks of the idle list, the write
  // queue and the page pools.
  std::mutex mutex_;
  std::condition_variable cleaned_;
  VekClntWriteBuffer* wbuf_ = nullptr;
  // The oldest first. Has room for the current buffer, so that submitting needs no memory.
  std::vector<Submitted> submitted_;
  uint64_t lastSequence_ = 0;
  uint64_t submittedLimit_ = 0;  // No submitted buffer reaches beyond it.
  uint32_t numBlocked_ = 0;
  uint64_t storedSize_ = 0;  // While there are buffers: the servers' file is at least this long.

  std::mutex turnMutex_;  // Guards the two below, and is never held with the other.
  bool turnTaken_ = false;
  std::deque<std::pair<CallbackFunc*, void*>> turnWaiters_;
};

}  // namespace vekt::fs
