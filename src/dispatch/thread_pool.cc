#include "dispatch/thread_pool.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/recycled_blocks.h"
#include "base/thread.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/pool_settings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit std::mutex g_poolInitMutex;
// Set under that mutex, each after its pool was started.
constinit std::atomic<VektThreadPool*> g_normalPool = nullptr;
constinit std::atomic<VektThreadPool*> g_highPriPool = nullptr;

constinit std::atomic<uint64_t*> g_normalCounter = nullptr;
constinit std::atomic<uint64_t*> g_highPriCounter = nullptr;

// The pool that the calling thread works for.
constinit thread_local const VektThreadPool* t_myPool = nullptr;

// The batch that the calling worker runs: handles [next, count) have not started.
struct RunningBatch {
  VektThreadPool* pool = nullptr;
  std::span<ClientAsyncHandle*> handles;
  size_t next = 0;
  size_t count = 0;
};
constinit thread_local RunningBatch* t_batch = nullptr;
// The turn of the handle that the calling worker runs, until it ends; 0: none.
constinit thread_local uint64_t t_turn = 0;

// What the running handle left to run once its doWork returns (AfterThisHandle).
using AfterHandle = void (*)();
constinit thread_local AfterHandle t_afterHandle = nullptr;

// The calling thread's HeldHighPriHandles that holds what it queues, if it has one.
constinit thread_local VektThreadPool::HeldHighPriHandles* t_held = nullptr;

// A run of handles that one worker starts one after another was written last on other threads.
// Each is asked for some handles ahead of its turn (its first line, then its fields, then what
// they point at), so that its memory is on its way while those before it run. A handle lives
// until its own doWork, so only those not yet started are asked for.
constexpr size_t kLineAhead = 8;
constexpr size_t kFieldsAhead = 4;
constexpr size_t kPartsAhead = 2;

// Before the run's first handle starts.
void AskAheadOfRun(ClientAsyncHandle* const* handles, size_t count) {
  for (size_t i = 0; i < count && i < kLineAhead; ++i) __builtin_prefetch(handles[i]);
  for (size_t i = 0; i < count && i < kFieldsAhead; ++i) handles[i]->Prefetch(false);
  for (size_t i = 0; i < count && i < kPartsAhead; ++i) handles[i]->Prefetch(true);
}

// Before the handle at `i` starts.
void AskAheadOf(ClientAsyncHandle* const* handles, size_t i, size_t count) {
  if (i + kLineAhead < count) __builtin_prefetch(handles[i + kLineAhead]);
  if (i + kFieldsAhead < count) handles[i + kFieldsAhead]->Prefetch(false);
  if (i + kPartsAhead < count) handles[i + kPartsAhead]->Prefetch(true);
}

// Runs the handles of a kInOrder holder, one after another. Each may free itself; none touches
// this one.
class InOrderRun final : public ClientAsyncHandle {
 public:
  explicit InOrderRun(std::vector<ClientAsyncHandle*> handles) : handles_(std::move(handles)) {}
  void doWork() override {
    const size_t count = handles_.size();
    AskAheadOfRun(handles_.data(), count);
    for (size_t i = 0; i < count; ++i) {
      AskAheadOf(handles_.data(), i, count);
      handles_[i]->doWork();
    }
    delete this;
  }

 private:
  ~InOrderRun() = default;

  std::vector<ClientAsyncHandle*> handles_;
};

uint32_t AtLeastOne(std::atomic<uint32_t>& setting) {
  uint32_t unset = 0;
  return setting.compare_exchange_strong(unset, 1) ? 1 : unset;
}

}  // namespace

int VektThreadPool::Init() {
  std::lock_guard lock(g_poolInitMutex);
  if (g_highPriPool == nullptr) {
    // A failed pool stays for the sake of the workers that did start, and of its callers.
    static auto& everyPool = *new std::vector<VektThreadPool*>;
    auto* pool = everyPool.emplace_back(new VektThreadPool(false));
    int err = pool->init(AtLeastOne(g_numThreadPoolThreads), g_maxThreadPoolQueueSize);
    g_normalPool = pool;
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Error initializing the thread pool: %s(%d)", STRERROR(err), err);
      return err;
    }

    pool = new VektThreadPool(true);
    err = pool->init(AtLeastOne(g_numHighPriThreadPoolThreads), 0);
    g_highPriPool = pool;
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Error initializing the high Pri thread pool: %s(%d)", STRERROR(err),
                 err);
    }
  }
  if (int err = g_highPriPool.load()->initErr_) return err;
  return StartDispatchWorkers(WorkerRole::kTable);
}

int VektThreadPool::InitForClient() { return StartDispatchWorkers(WorkerRole::kFileServer); }

bool VektThreadPool::EnqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull) {
  VektThreadPool* pool = GetInstance();
  return pool != nullptr && pool->enqueueHandle(handle, failIfQueueFull);
}

void VektThreadPool::EnqueueHighPriHandle(ClientAsyncHandle* handle) {
  VektThreadPool* pool = g_highPriPool;
  VEKT_CHECK(pool != nullptr);
  if (HeldHighPriHandles* held = t_held) return held->Hold(handle);
  std::ignore = pool->enqueueHandle(handle, /*failIfQueueFull=*/false);
}

VektThreadPool::HeldHighPriHandles::HeldHighPriHandles(Kind kind)
    : kind_(kind), outer_(t_held), holds_(outer_ == nullptr || outer_->kind_ != kind) {
  if (holds_) t_held = this;
}

VektThreadPool::HeldHighPriHandles::~HeldHighPriHandles() {
  if (!holds_) return;
  t_held = outer_;
  Release(outer_);
}

void VektThreadPool::HeldHighPriHandles::Hold(ClientAsyncHandle* handle) {
  if (kind_ == Kind::kInOrder && (count_ == handles_.size() || !inOrder_.empty())) {
    // More than the room here: all of them in order, with room for more at once.
    if (inOrder_.empty()) {
      inOrder_.reserve(2 * handles_.size());
      inOrder_.assign(handles_.begin(), handles_.end());
      count_ = 0;
    }
    inOrder_.push_back(handle);
    return;
  }
  if (count_ == handles_.size()) Release(nullptr);
  handles_[count_++] = handle;
}

void VektThreadPool::HeldHighPriHandles::Release(HeldHighPriHandles* outer) {
  // Only EnqueueHighPriHandle fills a holder, which found the pool; a holder of a process without
  // one holds nothing.
  VektThreadPool* const pool = g_highPriPool.load();
  if (kind_ == Kind::kInOrder) {
    if (count_ == 0 && inOrder_.empty()) return;
    // A lone completion goes as it is, which allocates nothing.
    ClientAsyncHandle* run = count_ == 1 ? handles_[0] : nullptr;
    if (run == nullptr) {
      if (inOrder_.empty()) inOrder_.assign(handles_.begin(), handles_.begin() + count_);
      run = new InOrderRun(std::exchange(inOrder_, {}));
    }
    count_ = 0;
    if (outer != nullptr) return outer->Hold(run);
    std::ignore = pool->enqueueHandle(run, /*failIfQueueFull=*/false);
    return;
  }
  if (outer != nullptr) {
    for (size_t i = 0; i < count_; ++i) outer->Hold(handles_[i]);
  } else if (count_ > 0) {
    pool->enqueueHandles({handles_.data(), count_});
  }
  count_ = 0;
}

bool VektThreadPool::OnWorker() { return t_myPool != nullptr; }

bool VektThreadPool::AfterThisHandle(void (*fn)()) {
  if (t_myPool == nullptr) return false;
  if (const AfterHandle before = std::exchange(t_afterHandle, fn);
      before != nullptr && before != fn) {
    before();
  }
  return true;
}

VektThreadPool* VektThreadPool::GetInstance() { return g_normalPool; }

void VektThreadPool::SetQueueCounters(uint64_t* thrpoolsize, uint64_t* highprithrpoolsize) {
  g_normalCounter = thrpoolsize;
  g_highPriCounter = highprithrpoolsize;
}

int VektThreadPool::init(uint32_t numThreads, uint32_t maxQueueSize) {
  const uint32_t batchSize = AtLeastOne(g_maxThreadPoolBatchSize);
  VEKT_TRACE(Client, Debug, "Initializing thread pool with %d threads, %d max queue size",
             numThreads, maxQueueSize);
  VEKT_TRACE(Client, Debug, "Thread Pool Batch Size: %d", batchSize);
  maxQueueSize_ = maxQueueSize;
  for (uint32_t i = 0; i < numThreads && initErr_ == 0; ++i) {
    initErr_ = StartDetachedThread("DBClntPool" + std::to_string(i),
                                   [this, batchSize] { poolWorker(batchSize); });
    if (initErr_ != 0) VEKT_TRACE(Client, Err, "Error creating new worker thread[%d]", i);
  }
  return initErr_;
}

bool VektThreadPool::NormalQueueLooksFull() {
  const VektThreadPool* pool = GetInstance();
  return pool != nullptr && pool->looksFull();
}

bool VektThreadPool::looksFull() const {
  return maxQueueSize_ != 0 && queued_.load(std::memory_order_relaxed) >= maxQueueSize_;
}

bool VektThreadPool::enqueueHandle(ClientAsyncHandle* handle, bool failIfQueueFull) {
  if (failIfQueueFull && looksFull()) return false;
  std::unique_lock lock(poolMtx_);
  const auto hasRoom = [this] {
    return maxQueueSize_ == 0 || asyncHandles_.size() < maxQueueSize_;
  };
  if (!hasRoom()) {
    if (failIfQueueFull) return false;
    if (t_myPool != this) {
      ++waitingProducers_;
      handleServicedCV_.wait(lock, hasRoom);
      --waitingProducers_;
    }
  }
  // One wake-up per stretch of work: a worker that leaves handles behind wakes the next, and the
  // others look again before they sleep. Waking one for every handle would have the workers empty
  // the queue, sleep and be woken again, and the producer pay a system call for each handle.
  const bool wasEmpty = asyncHandles_.empty();
  asyncHandles_.Push(handle);
  CountWaiting(1);
  IdleWorker* const woken = wasEmpty ? idleWorkers_.Take() : nullptr;
  lock.unlock();
  if (woken != nullptr) woken->Wake();
  return true;
}

void VektThreadPool::enqueueHandles(std::span<ClientAsyncHandle* const> handles) {
  VEKT_CHECK(maxQueueSize_ == 0);
  std::unique_lock lock(poolMtx_);
  // One wake-up, as for a stretch of single handles: the worker that takes them wakes the next
  // if it leaves some behind.
  const bool wasEmpty = asyncHandles_.empty();
  for (ClientAsyncHandle* handle : handles) asyncHandles_.Push(handle);
  CountWaiting(static_cast<int64_t>(handles.size()));
  IdleWorker* const woken = wasEmpty ? idleWorkers_.Take() : nullptr;
  lock.unlock();
  if (woken != nullptr) woken->Wake();
}

void VektThreadPool::poolWorker(size_t batchSize) {
  t_myPool = this;
  IdleWorker me;
  std::vector<ClientAsyncHandle*> batch(batchSize);
  RunningBatch running{.pool = this, .handles = batch};
  t_batch = &running;
  while (true) {
    running.count = getHandles(me, batch);
    {
      // What the batch's handles free of other threads' recycled blocks (the gets and puts that
      // callbacks destroy) goes back a chain a thread, not a block at a time.
      const RecycledBlocks::HeldReturns held;
      // The high-priority pool's batches are completions, which the RPC threads and the callers
      // wrote last; the other pool's handles are asked for by nothing.
      if (isHighPriPool_) AskAheadOfRun(batch.data(), running.count);
      // A handle may give the rest of the batch back (LetOthersTakeTheRest), which shortens it.
      for (running.next = 0; running.next < running.count;) {
        if (isHighPriPool_) AskAheadOf(batch.data(), running.next, running.count);
        ClientAsyncHandle* const handle = batch[running.next++];
        // The handle may be queued again, and freed, once doWork has started.
        handle->taken_ = 0;
        t_turn = std::exchange(handle->turn_, 0);
        handle->doWork();
        EndTurn();
        if (const AfterHandle after = std::exchange(t_afterHandle, nullptr)) after();
      }
    }
    handlesServiced(running.count);
  }
}

void VektThreadPool::TakeTurn() {
  if (t_turn == 0 || t_batch == nullptr) return;
  VektThreadPool& pool = *t_batch->pool;
  // A worker's own: workers never end, so a late wake-up always finds it.
  static thread_local std::condition_variable t_myTurn;
  std::unique_lock lock(pool.turnMtx_);
  const auto mine = [&] { return pool.openTurns_.begin()->first == t_turn; };
  if (mine()) return;
  const auto entry = pool.openTurns_.find(t_turn);
  entry->second = &t_myTurn;
  t_myTurn.wait(lock, mine);
  entry->second = nullptr;
}

void VektThreadPool::EndTurn() {
  if (t_turn == 0 || t_batch == nullptr) return;
  t_batch->pool->EndTurnOf(std::exchange(t_turn, 0));
}

void VektThreadPool::EndTurnOf(uint64_t turn) {
  std::condition_variable* next = nullptr;
  {
    const std::lock_guard lock(turnMtx_);
    const auto ended = openTurns_.find(turn);
    if (ended == openTurns_.end()) return;
    const bool wasFirst = ended == openTurns_.begin();
    openTurns_.erase(ended);
    if (wasFirst && !openTurns_.empty()) next = openTurns_.begin()->second;
  }
  // Outside the lock, so that the woken worker need not wait for it.
  if (next != nullptr) next->notify_one();
}

void VektThreadPool::LetOthersTakeTheRest() {
  // What this handle had to do in its turn is done.
  EndTurn();
  RunningBatch* const running = t_batch;
  if (running == nullptr || running->next >= running->count) return;
  VektThreadPool& pool = *running->pool;
  std::unique_lock lock(pool.poolMtx_);
  // The queue's head holds the handles given back before, in the order they were first taken,
  // which these go in among. Put simply ahead of them, a later turn given back by one worker
  // could come first in a batch that holds an earlier one given back by another, and its worker
  // would wait in it for the turn that it holds itself.
  std::vector<ClientAsyncHandle*>& back = pool.givenBack_;
  back.clear();
  while (!pool.asyncHandles_.empty() && pool.asyncHandles_.Front()->taken_ != 0) {
    back.push_back(pool.asyncHandles_.Pop());
  }
  const auto before = static_cast<std::ptrdiff_t>(back.size());
  back.insert(back.end(), running->handles.begin() + static_cast<std::ptrdiff_t>(running->next),
              running->handles.begin() + static_cast<std::ptrdiff_t>(running->count));
  std::inplace_merge(
      back.begin(), back.begin() + before, back.end(),
      [](const ClientAsyncHandle* a, const ClientAsyncHandle* b) { return a->taken_ < b->taken_; });
  for (size_t i = back.size(); i > 0; --i) pool.asyncHandles_.PushFront(back[i - 1]);
  back.clear();
  pool.CountWaiting(static_cast<int64_t>(running->count - running->next));
  running->count = running->next;
  // One worker takes them all, and gives back in turn what it cannot start at once.
  IdleWorker* const woken = pool.idleWorkers_.Take();
  lock.unlock();
  if (woken != nullptr) woken->Wake();
}

// A worker that is woken may find the handles taken by one that was busy; it then waits again.
size_t VektThreadPool::getHandles(IdleWorker& me, std::span<ClientAsyncHandle*> batch) {
  std::unique_lock lock(poolMtx_);
  while (asyncHandles_.empty()) idleWorkers_.Sleep(me, lock);
  const size_t count = std::min(batch.size(), asyncHandles_.size());
  bool gaveTurns = false;
  for (size_t i = 0; i < count; ++i) {
    batch[i] = asyncHandles_.Pop();
    if (batch[i]->taken_ == 0) batch[i]->taken_ = nextTaken_++;
    if (batch[i]->turn_ == 0 && batch[i]->takesTurns()) {
      batch[i]->turn_ = nextTurn_++;
      gaveTurns = true;
    }
  }
  if (gaveTurns) {
    // Under both locks, so that a turn is open before any later one can be waited for.
    const std::lock_guard turnLock(turnMtx_);
    for (size_t i = 0; i < count; ++i) {
      if (batch[i]->turn_ != 0) openTurns_.emplace(batch[i]->turn_, nullptr);
    }
  }
  CountWaiting(-static_cast<int64_t>(count));
  IdleWorker* const next = asyncHandles_.empty() ? nullptr : idleWorkers_.Take();
  lock.unlock();
  if (next != nullptr) next->Wake();
  return count;
}

// Producers are held back by work that is not done yet, not merely by work that is not taken.
void VektThreadPool::handlesServiced(size_t count) {
  if (maxQueueSize_ == 0) return;
  std::lock_guard lock(poolMtx_);
  // Workers that exceed the bound can use up a wake-up, so an empty queue releases everybody.
  if (asyncHandles_.empty() || count >= waitingProducers_) return handleServicedCV_.notify_all();
  while (count-- > 0) handleServicedCV_.notify_one();
}

void VektThreadPool::CountWaiting(int64_t change) {
  queued_.store(asyncHandles_.size(), std::memory_order_relaxed);
  if (uint64_t* counter = isHighPriPool_ ? g_highPriCounter : g_normalCounter) {
    std::atomic_ref(*counter).fetch_add(static_cast<uint64_t>(change), std::memory_order_relaxed);
  }
}

}  // namespace vekt::fs
