#include "api/embed/handles.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/no_destructor.h"
#include "base/spin_lock.h"
#include "file/handle/inode_plus.h"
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
using StreamMap = std::unordered_map<uint64_t, std::shared_ptr<StreamUse::Live>>;

struct alignas(64) StreamShard {
  StreamShard() { streams.reserve(kRoom); }

  // Files a shard holds before its table must grow, which allocates under `lock`.
  static constexpr size_t kRoom = 64;

  SpinLock lock;
  StreamMap streams;  // By handle; guarded by `lock`.
};

struct Registry {
  static constexpr size_t kStreamShards = 64;

  StreamShard& ShardOf(uint64_t fh) {
    // Addresses differ in their middle bits, generations in the top ones: mix both.
    return streams[(fh * 0x9E3779B97F4A7C15) >> 58];
  }

  std::shared_mutex mutex;  // Guards the clients and the bindings.
  std::unordered_set<uint64_t> clients;
  std::unordered_set<uint64_t> bindings;
  std::array<StreamShard, kStreamShards> streams;
};
static_assert(Registry::kStreamShards == uint64_t{1} << (64 - 58));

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
  // The entry is made outside the shard's lock, in a map of its own, and only linked in under it.
  // Linking allocates nothing but when the shard grows past the most files it ever held, and
  // the shards start with room for many.
  StreamMap made;
  made.emplace(fh, std::make_shared<StreamUse::Live>(stream));
  StreamMap::node_type entry = made.extract(fh);
  StreamShard& shard = registry().ShardOf(fh);
  const std::lock_guard lock(shard.lock);
  shard.streams.insert(std::move(entry));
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
    const auto found = shard.streams.find(fh);
    if (found == shard.streams.end()) return use;
    use = StreamUse(found->second);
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
  const auto found = shard.streams.find(fh);
  if (found == shard.streams.end()) return false;
  visit(arg, *found->second->stream);
  return true;
}

namespace {

std::shared_ptr<StreamUse::Live> Remove(uint64_t fh) {
  StreamShard& shard = registry().ShardOf(fh);
  StreamMap::node_type node;
  {
    const std::lock_guard lock(shard.lock);
    node = shard.streams.extract(fh);
  }
  // The node is freed outside the lock.
  return node ? std::move(node.mapped()) : nullptr;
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

RpcBinding* EmbedHandles::Binding(uint64_t binding) {
  return Recall<RpcBinding>(&Registry::bindings, binding);
}

}  // namespace vekt::fs
