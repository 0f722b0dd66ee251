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
namespace {

struct Registry {
  std::shared_mutex mutex;  // Guards the sets.
  std::unordered_set<uint64_t> clients;
  std::unordered_map<uint64_t, InodePlus*> streams;  // By handle.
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
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  live.streams.emplace(fh, stream);
}

StreamUse::StreamUse(InodePlus* stream) : stream_(stream) {
  if (stream != nullptr) operation_.emplace(*stream);
}

StreamUse StreamUse::Share() const { return StreamUse(stream_); }

StreamUse EmbedHandles::UseStream(uint64_t fh) {
  Registry& live = registry();
  // Under the lock that a close takes to remove the handle: the use counts before the close looks.
  const std::shared_lock lock(live.mutex);
  const auto found = live.streams.find(fh);
  return StreamUse(found != live.streams.end() ? found->second : nullptr);
}

InodePlus* EmbedHandles::TakeStream(uint64_t fh) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  const auto node = live.streams.extract(fh);
  return node ? node.mapped() : nullptr;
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
