/*
 * Sends partly filled buffers that have sat too long, and runs postponed time updates. Append
 * lists a file's current buffer with a timestamp, and EnqueueInodeDeferredOp queues an operation
 * with an expiry time; either can start the thread. Once a second the thread has the files of old
 * buffers submit them, then runs expired operations. A flush can run its file's operation early
 * through RunDeferredOpNow. The two lists have separate locks, and neither is held while a buffer
 * is submitted or an operation runs.
 */
#include "file/writeback/idle_flusher.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "cluster/client_threads.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode.h"
#include "file/writeback/client_write_buffer.h"
#include "file/writeback/inode_write_state.h"
#include "file/writeback/write_queue.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

uint64_t NowSeconds() { return MonotonicMillis() / 1000; }

}  // namespace

struct IdleFlusherList::IdleBuffers
    : IntrusiveList<VekClntWriteBuffer, &VekClntWriteBuffer::idleLink> {};

IdleFlusherList::IdleFlusherList(ClientThreads& threads, Processor processDeferredOp)
    : threads_(threads),
      processDeferredOp_(std::move(processDeferredOp)),
      buffers_(std::make_unique<IdleBuffers>()) {}

// Defined here because IdleBuffers is incomplete in the header, and unique_ptr needs the full type
// to delete it.
IdleFlusherList::~IdleFlusherList() = default;

bool IdleFlusherList::StartIdleFlusherThread() {
  // A failed start leaves the flag unset, so the next buffer or operation tries again.
  if (flusherThrCreated_) return true;
  if (threads_.StartOnce("IdleFlusher", [this] { RunIdleFlusher(); }) != 0) {
    VEKT_TRACE(Client, Debug, "Error while staring idle flusher");
    return false;
  }
  VEKT_TRACE(Client, Debug, "Idle flusher started!");
  return flusherThrCreated_ = true;
}

void IdleFlusherList::RunIdleFlusher() {
  while (threads_.SleepUnlessClosing(std::chrono::seconds(1))) {
    const uint64_t now = NowSeconds();
    const uint64_t timeout = g_settings.idleFlusherTimeout;
    // The second test keeps the unsigned subtraction from wrapping: with `now` 3 and a timeout of
    // 5, the cutoff would be huge and take in every listed buffer.
    while (g_settings.idleFlusherEnabled && now >= timeout) {
      const InodeRef inode = OldestIdleFile(now - timeout);
      if (!inode) break;
      // Checks the age again under the file's lock, since a writer may have replaced the buffer in
      // the meantime.
      InodeWriteState::Of(*inode)->FlushIfIdle(now - timeout);
      if (g_WriteQueue().IsFull()) {
        VEKT_TRACE(Client, Debug, "Enter throttle for bgQueue in idle flusher thread");
        g_WriteQueue().Wait();
        VEKT_TRACE(Client, Debug, "Exit throttle for bgQueue in idle flusher thread");
      }
    }

    std::unique_lock lock(inodeDeferredOpListLock_);
    // The front expires first, as each operation gets the same delay. Seconds are whole and the
    // test is strict: one queued at 10 expires at 13 and runs from 14 on. Process drops the lock,
    // so the list is looked at afresh each round.
    while (!ops_.empty() && ops_.front().expiryTime < now && !threads_.closeInProgress()) {
      Process(lock, ops_.begin(), "idle flusher");
    }
  }
}

bool IdleFlusherList::Append(VekClntWriteBuffer* buffer) {
  if (g_settings.idleFlusherEnabled && !StartIdleFlusherThread()) return false;
  const std::lock_guard lock(idleListLock_);
  // Stamped under the lock, which keeps the list sorted by age; OldestIdleFile looks no further
  // than the front.
  buffer->timestamp = NowSeconds();
  buffers_->PushBack(buffer);
  return true;
}

void IdleFlusherList::Remove(VekClntWriteBuffer* buffer) {
  const std::lock_guard lock(idleListLock_);
  buffers_->Remove(buffer);
}

// The buffer stays listed: only the holder of its file's lock may take it.
InodeRef IdleFlusherList::OldestIdleFile(uint64_t cutoff) {
  const std::lock_guard lock(idleListLock_);
  const VekClntWriteBuffer* const oldest = buffers_->front();
  if (oldest == nullptr || oldest->timestamp > cutoff) return {};
  // Taken under the list lock, while the listed buffer still holds the inode, so the file outlives
  // the unlock.
  return InodeRef::Share(*oldest->inode);
}

void IdleFlusherList::DiscardBuffers() {
  while (const InodeRef inode = OldestIdleFile(UINT64_MAX)) {
    InodeWriteState::Of(*inode)->DiscardCurrent();
  }
}

bool IdleFlusherList::EnqueueInodeDeferredOp(Inode& inode, InodeDeferredOpType type,
                                             const CredentialsMsg& creds) {
  if (!StartIdleFlusherThread()) return false;
  const std::lock_guard lock(inodeDeferredOpListLock_);
  Slot& slot = slots_[{&inode, type}];
  // The pending operation keeps its user and expiry time. One that is merely running does not
  // count, so a request made during the run gets a run of its own.
  if (slot.pending) return true;
  slot.pending = ops_.insert(ops_.end(), {InodeRef::Share(inode), type, UserInfo::From(creds),
                                          NowSeconds() + kDeferralSeconds});
  VEKT_TRACE(Client, Debug, "Enqueued inodeaction request to idleflusher for fid %llu.%llu.%llu",
             VEKT_FID(inode.primaryFid()));
  return true;
}

void IdleFlusherList::RunDeferredOpNow(const Inode& inode, InodeDeferredOpType type) {
  std::unique_lock lock(inodeDeferredOpListLock_);
  auto slot = slots_.end();
  // The slot is looked up after each wakeup because Process may have erased it. Once nothing is
  // running, a slot that still exists must have a pending operation, which makes the dereference
  // below valid.
  opEnded_.wait(lock, [&] {
    slot = slots_.find({&inode, type});
    return slot == slots_.end() || slot->second.running == 0;
  });
  if (slot != slots_.end()) Process(lock, *slot->second.pending, "flushbuffers");
}

void IdleFlusherList::Process(std::unique_lock<std::mutex>& lock, OpList::iterator pending,
                              const char* runner) {
  InodeDeferredOp op = std::move(*pending);
  ops_.erase(pending);
  const auto slot = slots_.find({op.inode.get(), op.type});
  slot->second.pending.reset();
  // Counted before the unlock, so that RunDeferredOpNow cannot miss an operation that is no longer
  // pending. The count also keeps other Process calls from erasing this slot, so the map iterator
  // stays valid.
  ++slot->second.running;
  lock.unlock();
  {
    const ScopedUser actingFor(std::move(op.user));
    processDeferredOp_(*op.inode, op.type, runner);
  }
  VEKT_TRACE(Client, Debug, "Deleting inode deferred op after rpc for fid%llu.%llu.%llu",
             VEKT_FID(op.inode->primaryFid()));
  op.inode.reset();  // Before a close that waits for this can go on.
  lock.lock();
  if (--slot->second.running == 0 && !slot->second.pending) slots_.erase(slot);
  opEnded_.notify_all();
}

void IdleFlusherList::DiscardDeferredOps() {
  // Declared before the lock guard, so the holds on the inodes are dropped after the lock is
  // released.
  OpList discarded;
  const std::lock_guard lock(inodeDeferredOpListLock_);
  discarded.swap(ops_);
  slots_.clear();
}

}  // namespace vekt::fs
