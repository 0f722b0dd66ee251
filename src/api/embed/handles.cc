#include "api/embed/handles.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/no_destructor.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct Registry {
  std::shared_mutex mutex;  // Guards the sets.
  std::unordered_set<uint64_t> clients;
  std::unordered_set<uint64_t> streams;
  std::unordered_set<uint64_t> bindings;
};

Registry& registry() {
  static NoDestructor<Registry> live;
  return *live;
}

uint64_t ValueOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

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

void EmbedHandles::AddStream(InodePlus* stream) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  live.streams.insert(ValueOf(stream));
}

InodePlus* EmbedHandles::Stream(uint64_t fh) {
  Registry& live = registry();
  const std::shared_lock lock(live.mutex);
  return live.streams.contains(fh) ? reinterpret_cast<InodePlus*>(fh) : nullptr;
}

InodePlus* EmbedHandles::TakeStream(uint64_t fh) {
  Registry& live = registry();
  const std::unique_lock lock(live.mutex);
  return live.streams.erase(fh) == 1 ? reinterpret_cast<InodePlus*>(fh) : nullptr;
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
