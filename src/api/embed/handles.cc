#include "api/embed/handles.h"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/spin_lock.h"
#include "file/handle/inode_plus.h"
#include "rpc/binding/binding.h"
#include "trace/trace.h"

namespace vekt::fs {

// An open file as the registry and its uses hold it. The last holder to let go runs the close that
// took the handle away, if one did.
struct StreamUse::Live {
  explicit Live(InodePlus* open) : stream(open) {}
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() {
    if (close) close(stream);
  }

  InodePlus* const stream;
  std::function<void(InodePlus*)> close;  // Set once, by the close, before it lets go.
};

namespace {

// Every call by handle looks its handle up, and a close removes it under the same lock, so that
// the call finds the stream open for as long as it holds that lock. The open files are spread
// over shards of their own, each under a spin lock that is held for a lookup and a visit, which
// never block: calls on different files meet on no lock, and a call pays one exchange for its own.
//
// A shard's files are in a table of open addressing, power-of-two sized, so that a lookup is a
// multiplication and a few compares (no division), and nothing under the lock allocates: a table
// that must grow is given its new room, made outside the lock, by the thread that fills it.
constexpr uint64_t kMix = 0x9E3779B97F4A7C15;
constexpr int kShardBits = 6;

class StreamTable {
 public:
  using Held = std::shared_ptr<StreamUse::Live>;
  struct Slot {
    uint64_t fh = 0;  // 0: empty; no handle is 0.
    Held live;
  };

  StreamTable() : slots_(kFirstRoom) {}

  Held* Find(uint64_t fh) {
    if (fh == 0) return nullptr;  // Would match an empty slot.
    for (size_t i = Home(fh);; i = Next(i)) {
      if (slots_[i].fh == fh) return &slots_[i].live;
      if (slots_[i].fh == 0) return nullptr;
    }
  }
  // Whether one more file fits without the table growing: at most three quarters full.
  bool HasRoomForOne() const { return (size_ + 1) * 4 <= slots_.size() * 3; }
  // The room a table that has none wants: twice what it has.
  size_t GrownRoom() const { return slots_.size() * 2; }
  // Takes `room` (GrownRoom() empty slots) as the table's, and hands the old slots back in it.
  void Grow(std::vector<Slot>& room) {
    slots_.swap(room);
    for (Slot& slot : room) {
      if (slot.fh != 0) Place(slot.fh, std::move(slot.live));
    }
  }
  // With room for one.
  void Insert(uint64_t fh, Held live) {
    Place(fh, std::move(live));
    ++size_;
  }
  // The file's entry, out of the table; empty when it is not there.
  Held Extract(uint64_t fh) {
    if (fh == 0) return nullptr;
    size_t hole = Home(fh);
    while (slots_[hole].fh != fh) {
      if (slots_[hole].fh == 0) return nullptr;
      hole = Next(hole);
    }
    Held taken = std::move(slots_[hole].live);
    --size_;
    // Entries behind the hole move into it when their probe passes it, so that no search stops
    // short of them.
    for (size_t i = Next(hole); slots_[i].fh != 0; i = Next(i)) {
      const size_t home = Home(slots_[i].fh);
      const bool passes = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
      if (!passes) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    slots_[hole] = Slot{};
    return taken;
  }

 private:
  static constexpr size_t kFirstRoom = 64;

  // The bits of the mixed handle below the shard's.
  size_t Home(uint64_t fh) const {
    return static_cast<size_t>(((fh * kMix) << kShardBits) >> (64 - RoomBits()));
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  int RoomBits() const { return std::countr_zero(slots_.size()); }
  void Place(uint64_t fh, Held live) {
    size_t i = Home(fh);
    while (slots_[i].fh != 0) i = Next(i);
    slots_[i] = Slot{fh, std::move(live)};
  }

  std::vector<Slot> slots_;  // A power of two of them.
  size_t size_ = 0;
};

struct alignas(64) StreamShard {
  SpinLock lock;
  StreamTable streams;  // By handle; guarded by `lock`.
};

struct Registry {
  static constexpr size_t kStreamShards = 64;

  StreamShard& ShardOf(uint64_t fh) {
    // Addresses differ in their middle bits, generations in the outer ones: mix them all.
    return streams[(fh * kMix) >> (64 - kShardBits)];
  }

  std::shared_mutex mutex;  // Guards the clients and the bindings.
  std::unordered_set<uint64_t> clients;
  std::unordered_set<uint64_t> bindings;
  // Those that calls arrived on, with the epoch of the connections the last one came on. Their
  // storage is never freed, so a binding's epoch can be read after it closed; one that the RPC
  // thread rebuilt in place for another peer, long after, has an epoch of its own, never this one.
  std::unordered_map<uint64_t, uint32_t> callBindings;
  std::array<StreamShard, kStreamShards> streams;
};
static_assert(Registry::kStreamShards == uint64_t{1} << kShardBits);

Registry& registry() {
  static NoDestructor<Registry> live;
  return *live;
}

uint64_t ValueOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// The clients and the bindings: objects that live as long as the process, known by address.
using Known = std::unordered_set<uint64_t> Registry::*;

void Remember(Known known, const void* object) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  (live.*known).insert(ValueOf(object));
}

template <typename T>
T* Recall(Known known, uint64_t handle) {
  Registry& live = registry();
  const std::shared_lock lock(live.mutex);
  return (live.*known).contains(handle) ? reinterpret_cast<T*>(handle) : nullptr;
}

// A stream's handle is its address with a generation in the bits that no stream's address uses:
// the 17 above the 47 bits of a user address, and the 4 below the 16 bytes that the allocator
// aligns every stream to. So a handle kept past its close names no stream opened later at the
// same address until 2^21 more opens have been counted; the value of a handle is the address, so
// it has no room for more. A stream at an address that uses those bits gets a handle of fewer, or
// its bare address.
constexpr int kAddressBits = 47;
constexpr uint64_t kLowBits = 0xF;
constexpr uint32_t kGenerationBits = (64 - kAddressBits) + 4;

uint64_t NewStreamHandle(const InodePlus* stream) {
  static constinit std::atomic<uint32_t> generations = 0;
  const uint64_t address = ValueOf(stream);
  if ((address >> kAddressBits) != 0) return address;
  uint32_t generation = 0;
  while (generation == 0) {
    generation = (generations.fetch_add(1, std::memory_order_relaxed) + 1) &
                 ((uint32_t{1} << kGenerationBits) - 1);
  }
  const uint64_t high = uint64_t{generation >> 4} << kAddressBits;
  if ((address & kLowBits) != 0) return address | high;
  return address | high | (generation & kLowBits);
}

}  // namespace

void EmbedHandles::AddClient(VekClient* client) { Remember(&Registry::clients, client); }

VekClient* EmbedHandles::Client(uint64_t fs) { return Recall<VekClient>(&Registry::clients, fs); }

uint64_t EmbedHandles::AddStream(InodePlus* stream) {
  const uint64_t fh = NewStreamHandle(stream);
  RestoreStream(fh, stream);
  return fh;
}

void EmbedHandles::RestoreStream(uint64_t fh, InodePlus* stream) {
  auto held = std::make_shared<StreamUse::Live>(stream);
  StreamShard& shard = registry().ShardOf(fh);
  // Room made here for a table that must grow; the old slots come back in it, to be freed here.
  std::vector<StreamTable::Slot> room;
  for (;;) {
    size_t wanted = 0;
    {
      const std::lock_guard lock(shard.lock);
      if (!shard.streams.HasRoomForOne() && room.size() == shard.streams.GrownRoom()) {
        shard.streams.Grow(room);
      }
      if (shard.streams.HasRoomForOne()) {
        shard.streams.Insert(fh, std::move(held));
        return;
      }
      wanted = shard.streams.GrownRoom();
    }
    room = std::vector<StreamTable::Slot>(wanted);
  }
}

StreamUse::StreamUse(std::shared_ptr<Live> live) : live_(std::move(live)) {
  if (live_ != nullptr) {
    stream_ = live_->stream;
    operation_.emplace(*stream_, StreamCore::Operation::Unchecked{});
  }
}

void StreamUse::Check() {
  if (operation_.has_value()) operation_->Check();
}

StreamUse StreamUse::Share() const {
  StreamUse shared(live_);
  shared.Check();
  return shared;
}

StreamUse EmbedHandles::UseStream(uint64_t fh) {
  StreamUse use;
  {
    StreamShard& shard = registry().ShardOf(fh);
    // Under the lock a close takes to remove the handle: the use counts before the close looks.
    const std::lock_guard lock(shard.lock);
    const StreamTable::Held* found = shard.streams.Find(fh);
    if (found == nullptr) return use;
    use = StreamUse(*found);
  }
  // The check of a closed stream or an invalid inode traces, and takes the inode's attribute
  // lock: every call on the shard's other files would spin behind it.
  use.Check();
  return use;
}

bool EmbedHandles::VisitStream(uint64_t fh, void (*visit)(void* arg, const InodePlus& stream),
                               void* arg) {
  StreamShard& shard = registry().ShardOf(fh);
  // A handle in the registry is open: its close begins only once the handle is removed.
  const std::lock_guard lock(shard.lock);
  const StreamTable::Held* found = shard.streams.Find(fh);
  if (found == nullptr) return false;
  visit(arg, *(*found)->stream);
  return true;
}

namespace {

std::shared_ptr<StreamUse::Live> Remove(uint64_t fh) {
  StreamShard& shard = registry().ShardOf(fh);
  const std::lock_guard lock(shard.lock);
  // Only moved out here: the entry is let go by the caller, outside the lock.
  return shard.streams.Extract(fh);
}

}  // namespace

InodePlus* EmbedHandles::TakeStream(uint64_t fh) {
  const std::shared_ptr<StreamUse::Live> held = Remove(fh);
  return held != nullptr ? held->stream : nullptr;
}

bool EmbedHandles::CloseWhenUnused(uint64_t fh, std::function<void(InodePlus*)> close) {
  std::shared_ptr<StreamUse::Live> held = Remove(fh);
  if (held == nullptr) return false;
  // Outside the registry's lock: the close may run here.
  held->close = std::move(close);
  held.reset();
  return true;
}

void EmbedHandles::AddBinding(RpcBinding* binding) { Remember(&Registry::bindings, binding); }

void EmbedHandles::AddCallBinding(RpcBinding* binding, uint32_t epoch) {
  Registry& live = registry();
  const uint64_t handle = ValueOf(binding);
  {
    // Most calls come on a connection that an earlier one came on.
    const std::shared_lock lock(live.mutex);
    const auto known = live.callBindings.find(handle);
    if (known != live.callBindings.end() && known->second == epoch) return;
  }
  const std::unique_lock lock(live.mutex);
  live.callBindings.insert_or_assign(handle, epoch);
}

RpcBinding* EmbedHandles::Binding(uint64_t binding) {
  Registry& live = registry();
  const std::shared_lock lock(live.mutex);
  if (live.bindings.contains(binding)) return reinterpret_cast<RpcBinding*>(binding);
  const auto arrived = live.callBindings.find(binding);
  if (arrived == live.callBindings.end()) return nullptr;
  // Closed, its epoch is another; taken up again by a new connection, another still.
  auto* const peer = reinterpret_cast<RpcBinding*>(binding);
  return peer->epoch() == arrived->second ? peer : nullptr;
}

}  // namespace vekt::fs
