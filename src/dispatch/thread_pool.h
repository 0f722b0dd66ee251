#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "dispatch/idle_workers.h"
#include "dispatch/pointer_queue.h"

namespace vekt::fs {

// A piece of work for a pool. It owns itself: the pool never touches it once doWork has started.
class ClientAsyncHandle {
 public:
  virtual void doWork() = 0;
  // Whether the handle takes its turn (TakeTurn) among the handles that do, in the order the
  // workers take them from the queue.
  virtual bool takesTurns() const { return false; }
  // Asks the processor for the memory that doWork reads, for a worker that runs handles one
  // after another: the handle's own fields, or, with `deep`, what they point at, which reads
  // those fields and so follows a shallow call by a few handles. Changes nothing. Called on a
  // queued handle before its doWork, from a worker that is not running it yet: it may read only
  // what was set before the handle was queued.
  virtual void Prefetch(bool /*deep*/) const {}

 protected:
  ~ClientAsyncHandle() = default;

 private:
  friend class VektThreadPool;
  // Given when a worker first takes the handle from the queue, kept when the handle goes back to
  // the queue's head unstarted (LetOthersTakeTheRest); 0: none. `taken_` numbers every handle so,
  // in the order the workers took them, and `turn_` those that take turns.
  uint64_t taken_ = 0;
  uint64_t turn_ = 0;
};

// Threads that run the table API's handles, which start in queue order. A process has two pools:
// a bounded one for operations, and an unbounded one for completions, so that those never wait
// behind an operation. Thread-safe. Workers never end, so a started pool is never destroyed.
//
// Work wakes the worker that went idle last: it is the one most likely still on a core, with its
// cache warm, where a condition variable would wake the one that has slept longest. That worker
// spins briefly before it sleeps (idle_workers.h), so a handle that follows the last one closely,
// as an operation's completion follows its start, finds it awake.
class VektThreadPool {
 public:
  // Starts both pools and the dispatch workers, sized by pool_settings.h, and returns when they
  // run. A failure of the normal pool is tried again by the next call; any other result is final.
  [[nodiscard]] static int Init();

  // Starts only the dispatch workers. A process may call both, in any order.
  [[nodiscard]] static int InitForClient();

  // Queues on the normal pool. When that is full it returns false if `failIfQueueFull`, else waits
  // until a worker has finished a batch; the pool's own workers exceed the bound instead of
  // waiting for each other. False before Init. A queue that was full a moment before may refuse.
  [[nodiscard]] static bool EnqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull);
  // Whether EnqueueHandle with `failIfQueueFull` would refuse now, read without a lock: a sender
  // can tell before it counts the handle as queued. Another thread may change the answer at once.
  static bool NormalQueueLooksFull();

  // Queues on the high-priority pool without waiting, or holds the handle in the thread's
  // HeldHighPriHandles while it has one. Requires a successful Init.
  static void EnqueueHighPriHandle(ClientAsyncHandle* handle);

  // While one lives on a thread, the high-priority handles that the thread queues wait in it, in
  // their order, and go to the pool together when it ends: one hand-off where each would take the
  // lock the workers are taking them under. For a thread that completes operations in bursts and
  // never waits for those completions meanwhile. Of two kinds:
  //  - kApart, for an RPC thread's pass over the replies it has read: the handles go as they are,
  //    under one lock of the pool with at most one wake-up, and at once when 64 are held;
  //  - kInOrder, for the completions of the rows of one reply: however many, they go as one piece
  //    of work that runs them one after another, in their order, on one worker.
  // One made inside another of its kind leaves the handles to it; one made inside the other kind
  // holds them itself while it lives, and then gives them to that one.
  class HeldHighPriHandles {
   public:
    enum class Kind : uint8_t { kApart, kInOrder };
    explicit HeldHighPriHandles(Kind kind = Kind::kApart);
    HeldHighPriHandles(const HeldHighPriHandles&) = delete;
    HeldHighPriHandles& operator=(const HeldHighPriHandles&) = delete;
    ~HeldHighPriHandles();

   private:
    friend class VektThreadPool;
    static constexpr size_t kMost = 64;

    void Hold(ClientAsyncHandle* handle);
    // Hands what is held to `outer`, or to the pool when it is null.
    void Release(HeldHighPriHandles* outer);

    const Kind kind_;
    HeldHighPriHandles* const outer_;  // The thread's holder before this one.
    const bool holds_;
    size_t count_ = 0;
    std::array<ClientAsyncHandle*, kMost> handles_;
    std::vector<ClientAsyncHandle*> inOrder_;  // kInOrder's, once more than handles_ take.
  };

  // Called by a pool worker, inside a handle's doWork, before it waits for a long while (a reply
  // on the wire): the handles of its batch that have not started go back to the head of the
  // queue, in their order, for an idle worker to take, rather than wait behind this one. Does
  // nothing on any other thread, or when nothing of the batch is left.
  static void LetOthersTakeTheRest();

  // Called by a pool worker, inside the doWork of a handle that takes turns: waits until every
  // such handle taken from the queue before it has ended its turn, so that work that must keep
  // the queue's order (the rows of one key) keeps it although several workers take handles at
  // once. Ended by EndTurn, by LetOthersTakeTheRest, or when doWork returns. Does nothing on any
  // other thread, nor once the turn is over.
  static void TakeTurn();
  static void EndTurn();

  // Whether the calling thread is a worker of either pool.
  static bool OnWorker();

  // Called by a pool worker inside a handle's doWork: `fn` runs on this worker once that doWork
  // has returned, before the worker's next handle, so that what the handle's steps end one by one
  // (a run of completions) can be told on together. One a thread: asked again with the same `fn`
  // it runs once; with another, the first runs at once. False on any other thread: nothing is
  // kept, and the caller does it itself.
  [[nodiscard]] static bool AfterThisHandle(void (*fn)());

  // The normal pool; null before Init.
  static VektThreadPool* GetInstance();

  // Where the pools count their waiting handles from now on, with atomic additions. Call it
  // before Init, with memory that lasts as long as the process.
  static void SetQueueCounters(uint64_t* thrpoolsize, uint64_t* highprithrpoolsize);

  explicit VektThreadPool(bool isHighPriPool) : isHighPriPool_(isHighPriPool) {}

  // Starts the workers, once. A `maxQueueSize` of 0 is unbounded.
  [[nodiscard]] int init(uint32_t numThreads, uint32_t maxQueueSize);
  [[nodiscard]] bool enqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull);
  // Queues them all in order, without waiting: for a pool without a bound.
  void enqueueHandles(std::span<ClientAsyncHandle* const> handles);
  bool isHighPriorityPool() const { return isHighPriPool_; }

 private:
  [[noreturn]] void poolWorker(size_t batchSize);
  size_t getHandles(IdleWorker& me, std::span<ClientAsyncHandle*> batch);
  void handlesServiced(size_t count);
  void CountWaiting(int64_t change);
  bool looksFull() const;
  void EndTurnOf(uint64_t turn);

  const bool isHighPriPool_;
  uint32_t maxQueueSize_ = 0;
  int initErr_ = 0;

  // Guards asyncHandles_, idleWorkers_, waitingProducers_, nextTaken_ and givenBack_.
  std::mutex poolMtx_;
  std::condition_variable handleServicedCV_;
  PointerQueue<ClientAsyncHandle> asyncHandles_;
  IdleWorkers idleWorkers_{/*spins=*/true};
  size_t waitingProducers_ = 0;
  uint64_t nextTaken_ = 1;
  std::vector<ClientAsyncHandle*> givenBack_;  // LetOthersTakeTheRest's, kept for its next call.
  // The queue's length, changed under poolMtx_ and read without it: a sender that would be refused
  // learns so without taking the lock that the workers take handles under, which many senders
  // trying again and again at a full queue would otherwise keep from them.
  std::atomic<size_t> queued_ = 0;

  std::mutex turnMtx_;  // Guards openTurns_; nextTurn_ is given under poolMtx_.
  uint64_t nextTurn_ = 1;
  // Given and not yet ended, each with the wake-up of the worker that waits for it, if one does.
  // Only the holder of the first can go on, so a turn's end wakes that one alone: waking every
  // waiter would have them all take the lock and sleep again, a convoy while the queue is full.
  std::map<uint64_t, std::condition_variable*> openTurns_;
};

}  // namespace vekt::fs
