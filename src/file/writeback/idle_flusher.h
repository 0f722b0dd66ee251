// What a client puts off in the hope of doing it only once: sending a partly filled buffer, and
// moving a file's times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cluster/identity/user_info.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class ClientThreads;
class VekClntWriteBuffer;

enum class InodeDeferredOpType : uint8_t { SETMTIME = 1, SETATIME = 2 };

// Both lists and the thread that looks at them once a second, from the first time there is
// something on either. Thread-safe.
class IdleFlusherList {
 public:
  static constexpr uint64_t kDeferralSeconds = 3;

  // Carries an operation out, on a thread that acts for its user. `runner` is for traces.
  using Processor = std::function<void(Inode&, InodeDeferredOpType, const char* runner)>;

  IdleFlusherList(ClientThreads& threads, Processor processDeferredOp);
  ~IdleFlusherList();

  // A file's current buffer, with that file's lock held. False, listing nothing, when the idle
  // flusher is on but cannot start: nothing would send the buffer after its last write, so the
  // caller sends it now.
  [[nodiscard]] bool Append(VekClntWriteBuffer* buffer);
  void Remove(VekClntWriteBuffer* buffer);

  // Has the operation run in a few seconds for the user of `creds`, unless one is pending already.
  // False if there is no thread to run it. Never blocks.
  [[nodiscard]] bool EnqueueInodeDeferredOp(Inode& inode, InodeDeferredOpType type,
                                            const CredentialsMsg& creds);
  // Waits for such an operation if it is running, and runs the one that is pending.
  void RunDeferredOpNow(const Inode& inode, InodeDeferredOpType type);

  // For a client whose threads have ended.
  void DiscardBuffers();
  void DiscardDeferredOps();

 private:
  struct IdleBuffers;

  struct InodeDeferredOp {
    InodeRef inode;
    InodeDeferredOpType type;
    UserInfo user;
    uint64_t expiryTime;  // Monotonic seconds.
  };
  using OpList = std::list<InodeDeferredOp>;

  // There is one for as long as either member is set.
  struct Slot {
    std::optional<OpList::iterator> pending;
    int running = 0;
  };
  using SlotKey = std::pair<const Inode*, InodeDeferredOpType>;

  bool StartIdleFlusherThread();
  void RunIdleFlusher();
  InodeRef OldestIdleFile(uint64_t cutoff);
  void Process(std::unique_lock<std::mutex>& lock, OpList::iterator op, const char* runner);

  ClientThreads& threads_;
  const Processor processDeferredOp_;
  std::atomic<bool> flusherThrCreated_ = false;

  std::mutex idleListLock_;                     // Guards the list; no other lock is taken under it.
  const std::unique_ptr<IdleBuffers> buffers_;  // The oldest first.

  std::mutex inodeDeferredOpListLock_;  // Guards all below.
  std::condition_variable opEnded_;
  OpList ops_;  // The oldest first.
  std::map<SlotKey, Slot> slots_;
};

}  // namespace vekt::fs
