#include "base/recycled_blocks.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/fork_safe_mutex.h"
#include "base/prefetch.h"

namespace vekt::fs {
namespace {

// Classes a cache line apart: a block wastes less than a line, so the blocks of a request in
// flight take no more of the caches than the heap's would.
constexpr size_t kStep = 64;
constexpr uint32_t kClasses = RecycledBlocks::kLargestBlock / kStep;
constexpr uint32_t kFromHeap = kClasses;
constexpr size_t kPrefetched = 1152;  // Of a block about to be taken: up to 18 lines.

constexpr size_t BytesOf(uint32_t cls) { return kStep * (cls + 1); }

uint32_t ClassOf(size_t bytes) {
  return bytes == 0 ? 0 : static_cast<uint32_t>((bytes - 1) / kStep);
}

// A block on a list: its first word links it.
struct FreeBlock {
  FreeBlock* next;
};

// One thread's lists. Never destroyed: blocks freed after their taker ended still come back here,
// and the next thread to need lists takes these over.
struct Lists {
  // The taker's own, which only it touches. keptCount counts the blocks that it gave back itself
  // (those that the cap applies to); a chain taken back from `returned` is not walked to count.
  FreeBlock* kept[kClasses] = {};
  size_t keptCount[kClasses] = {};
  // Pushed onto by other threads; emptied by the taker in one exchange. On lines of their own, so
  // that the givers' pushes do not take the taker's kept lists from its cache.
  alignas(64) std::atomic<FreeBlock*> returned[kClasses] = {};
  alignas(64) Lists* nextIdle = nullptr;  // Guarded by Idle::mutex.
};

struct alignas(std::max_align_t) Header {
  Lists* owner;  // Null: the block goes back to the heap.
  uint32_t cls;
};

struct Idle {
  // A forked child gets it back unlocked: a list that another thread was putting on it or taking
  // from it at the fork is then idle or not, and the parent's threads do not run there to use
  // theirs.
  ForkSafeMutex mutex;
  Lists* first = nullptr;
};
constinit Idle g_idle;

// The thread's lists, and its outermost HeldReturns while one lives: together, so that a free
// looks the thread up once. Trivially destructible, so that it stays readable while the thread's
// other objects end.
struct BlocksThread {
  Lists* lists = nullptr;
  RecycledBlocks::HeldReturns* held = nullptr;
  bool ended = false;
};
constinit thread_local BlocksThread t_blocks;

// Gives the thread's lists up for adoption when the thread ends.
struct ThreadEnd {
  bool armed = false;
  ~ThreadEnd() {
    BlocksThread& me = t_blocks;
    Lists* const lists = me.lists;
    me.lists = nullptr;
    me.ended = true;
    if (lists == nullptr) return;
    Idle& idle = g_idle;
    const std::lock_guard lock(idle.mutex);
    lists->nextIdle = idle.first;
    idle.first = lists;
  }
};
thread_local ThreadEnd t_end;

Lists* MyLists() {
  BlocksThread& me = t_blocks;
  if (me.lists != nullptr || me.ended) [[likely]] {
    return me.lists;
  }
  t_end.armed = true;  // Registers its destructor before the lists exist.
  Idle& idle = g_idle;
  Lists* lists = nullptr;
  {
    const std::lock_guard lock(idle.mutex);
    if (idle.first != nullptr) {
      lists = idle.first;
      idle.first = lists->nextIdle;
      lists->nextIdle = nullptr;
    }
  }
  if (lists == nullptr) lists = new Lists();
  me.lists = lists;
  return lists;
}

size_t MostKept(uint32_t cls) { return RecycledBlocks::kKeptBytes / BytesOf(cls); }

void HeapFree(Header* header) { ::operator delete(header); }

void Keep(Lists& lists, uint32_t cls, FreeBlock* block) {
  block->next = lists.kept[cls];
  lists.kept[cls] = block;
  ++lists.keptCount[cls];
  // A use after the free shows under the address sanitizer as it would with the heap's.
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                            BytesOf(cls) - sizeof(FreeBlock));
}

// Takes the blocks that other threads gave back, all at once, as the kept list (which is empty).
// They are this thread's own, taken before, so what it holds stays within what it once had in use.
void Reclaim(Lists& lists, uint32_t cls) {
  lists.kept[cls] = lists.returned[cls].exchange(nullptr, std::memory_order_acquire);
}

// Puts the chain `first` to `last`, linked already, on `owner`'s list of returned blocks.
void GiveBackChain(Lists& owner, uint32_t cls, FreeBlock* first, FreeBlock* last) {
  // The taker sees the blocks' last contents through the exchange that reclaims them.
  FreeBlock* head = owner.returned[cls].load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!owner.returned[cls].compare_exchange_weak(head, first, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

}  // namespace

void* RecycledBlocks::Take(size_t bytes) {
  const uint32_t cls = bytes <= kLargestBlock ? ClassOf(bytes) : kFromHeap;
  Lists* const lists = cls != kFromHeap ? MyLists() : nullptr;
  if (lists != nullptr) {
    if (lists->kept[cls] == nullptr) Reclaim(*lists, cls);
    if (FreeBlock* const block = lists->kept[cls]; block != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
      FreeBlock* const next = block->next;
      lists->kept[cls] = next;
      if (lists->keptCount[cls] != 0) --lists->keptCount[cls];
      // The next take's block was last written on another thread, most likely, and lies anywhere:
      // it is fetched while the caller uses this one, as the heap's neighbouring blocks would
      // have been by the processor itself.
      if (next != nullptr) {
        PrefetchForWrite(reinterpret_cast<const char*>(next), std::min(BytesOf(cls), kPrefetched));
      }
      ASAN_UNPOISON_MEMORY_REGION(block, BytesOf(cls));
      return block;
    }
  }
  auto* const header = static_cast<Header*>(
      ::operator new(sizeof(Header) + (cls != kFromHeap ? BytesOf(cls) : bytes)));
  header->owner = lists;
  header->cls = cls;
  return header + 1;
}

size_t RecycledBlocks::Fit(size_t bytes) {
  return bytes <= kLargestBlock ? BytesOf(ClassOf(bytes)) : bytes;
}

// In line in Give, the one caller: a block joins its chain in a few instructions.
inline void RecycledBlocks::HeldReturns::Hold(void* owner, uint32_t cls, void* block) noexcept {
  auto* const free = static_cast<FreeBlock*>(block);
  // The newest chains first: a run of rows most often frees one taker's blocks after another's.
  for (size_t i = chains_; i-- > 0;) {
    Chain& chain = held_[i];
    if (chain.owner != owner || chain.cls != cls) continue;
    free->next = static_cast<FreeBlock*>(chain.first);
    chain.first = free;
    if (++chain.count == kMostInChain) HandOver(i);
    return;
  }
  if (chains_ == kChains) HandOver(0);
  free->next = nullptr;
  held_[chains_++] = {.owner = owner, .first = free, .last = free, .cls = cls, .count = 1};
}

void RecycledBlocks::Give(void* memory) noexcept {
  if (memory == nullptr) return;
  Header* const header = static_cast<Header*>(memory) - 1;
  Lists* const owner = header->owner;
  if (owner == nullptr) {
    HeapFree(header);
    return;
  }
  const uint32_t cls = header->cls;
  auto* const block = static_cast<FreeBlock*>(memory);
  BlocksThread& me = t_blocks;
  if (owner == me.lists) {
    if (owner->keptCount[cls] < MostKept(cls)) {
      Keep(*owner, cls, block);
    } else {
      HeapFree(header);
    }
    return;
  }
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                            BytesOf(cls) - sizeof(FreeBlock));
  if (HeldReturns* const held = me.held; held != nullptr) {
    held->Hold(owner, cls, block);
    return;
  }
  GiveBackChain(*owner, cls, block, block);
}

RecycledBlocks::HeldReturns::HeldReturns() noexcept : outermost_(t_blocks.held == nullptr) {
  if (outermost_) t_blocks.held = this;
}

RecycledBlocks::HeldReturns::~HeldReturns() {
  if (!outermost_) return;
  t_blocks.held = nullptr;
  while (chains_ > 0) HandOver(chains_ - 1);
}

[[gnu::noinline]] void RecycledBlocks::HeldReturns::HandOver(size_t index) noexcept {
  const Chain chain = held_[index];
  // The rest keep their order, the oldest first.
  for (size_t i = index + 1; i < chains_; ++i) held_[i - 1] = held_[i];
  --chains_;
  GiveBackChain(*static_cast<Lists*>(chain.owner), chain.cls, static_cast<FreeBlock*>(chain.first),
                static_cast<FreeBlock*>(chain.last));
}

std::unique_lock<ForkSafeMutex> RecycledBlocks::LockIdleForTest() {
  return std::unique_lock(g_idle.mutex);
}

}  // namespace vekt::fs
