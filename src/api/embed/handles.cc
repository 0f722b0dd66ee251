#include "api/embed/handles.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/no_destructor.h"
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

struct Registry {
  std::shared_mutex mutex;  // Guards the sets.
  std::unordered_set<uint64_t> clients;
  std::unordered_map<uint64_t, std::shared_ptr<StreamUse::Live>> streams;  // By handle.
  std::unordered_set<uint64_t> bindings;
};

Registry& registry() {
  static NoDestructor<Registry> live;
  return *live;
}

uint64_t ValueOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// A stream's handle is its address with a generation in the 16 bits above any user address, so
// that a handle kept past its close does not name a stream opened later at the same address.
constexpr int kGenerationShift = 48;

uint64_t NewStreamHandle(const InodePlus* stream) {
  static constinit std::atomic<uint16_t> generations = 0;
  const uint64_t address = ValueOf(stream);
  if ((address >> kGenerationShift) != 0) return address;
  uint16_t generation = 0;
  while (generation == 0) generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
  return address | (uint64_t{generation} << kGenerationShift);
}

}  // namespace

void EmbedHandles::AddClient(VekClient* client) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  live.clients.insert(ValueOf(client));
}

VekClient* EmbedHandles::Client(uint64_t fs) {
  Registry& live = registry();
  const std::shared_lock lock(live.mutex);
  return live.clients.contains(fs) ? reinterpret_cast<VekClient*>(fs) : nullptr;
}

uint64_t EmbedHandles::AddStream(InodePlus* stream) {
  const uint64_t fh = NewStreamHandle(stream);
  RestoreStream(fh, stream);
  return fh;
}

void EmbedHandles::RestoreStream(uint64_t fh, InodePlus* stream) {
  auto held = std::make_shared<StreamUse::Live>(stream);
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  live.streams.emplace(fh, std::move(held));
}

StreamUse::StreamUse(std::shared_ptr<Live> live) : live_(std::move(live)) {
  if (live_ != nullptr) {
    stream_ = live_->stream;
    operation_.emplace(*stream_);
  }
}

StreamUse StreamUse::Share() const { return StreamUse(live_); }

StreamUse EmbedHandles::UseStream(uint64_t fh) {
  Registry& live = registry();
  // Under the lock that a close takes to remove the handle: the use counts before the close looks.
  const std::shared_lock lock(live.mutex);
  const auto found = live.streams.find(fh);
  return StreamUse(found != live.streams.end() ? found->second : nullptr);
}

bool EmbedHandles::VisitStream(uint64_t fh, void (*visit)(void* arg, const InodePlus& stream),
                               void* arg) {
  Registry& live = registry();
  // A handle in the registry is open: its close begins only once the handle is removed.
  const std::shared_lock lock(live.mutex);
  const auto found = live.streams.find(fh);
  if (found == live.streams.end()) return false;
  visit(arg, *found->second->stream);
  return true;
}

namespace {

std::shared_ptr<StreamUse::Live> Remove(uint64_t fh) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  auto node = live.streams.extract(fh);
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

void EmbedHandles::AddBinding(RpcBinding* binding) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  live.bindings.insert(ValueOf(binding));
}

RpcBinding* EmbedHandles::Binding(uint64_t binding) {
  Registry& live = registry();
  const std::shared_lock lock(live.mutex);
  return live.bindings.contains(binding) ? reinterpret_cast<RpcBinding*>(binding) : nullptr;
}

}  // namespace vekt::fs
