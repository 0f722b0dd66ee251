#include "base/slab.h"

#include <mutex>

#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"

namespace vekt::fs {

struct BaseSlab::Registry {
  static Registry& Get() {
    static NoDestructor<Registry> registry;
    return *registry;
  }

  // A forked child gets it back unlocked, to make and end slabs of its own: a visit only reads,
  // and the list changes by a few stores as a slab is made or ended.
  ForkSafeMutex mutex;
  IntrusiveList<BaseSlab, &BaseSlab::registryLink_> slabs;  // Newest first; guarded by mutex.
};

BaseSlab::BaseSlab(std::string_view name, int objSize)
    : objName_(name.substr(0, MaxSlabNameLen - 1)),
      objSize_(objSize),
      iid_(GetMyInstanceId()),
      qid_(GetMyQid()) {
  Registry& registry = Registry::Get();
  std::lock_guard lock(registry.mutex);
  registry.slabs.PushFront(this);
}

BaseSlab::~BaseSlab() {
  Registry& registry = Registry::Get();
  std::lock_guard lock(registry.mutex);
  registry.slabs.Remove(this);
}

void BaseSlab::SetSize(int size) {
  VEKT_CHECK(size);
  objSize_ = size;
}

void BaseSlab::ForEach(int instanceId, CpuQid qid, const std::function<void(BaseSlab&)>& visit) {
  Registry& registry = Registry::Get();
  std::lock_guard lock(registry.mutex);
  for (BaseSlab& slab : registry.slabs) {
    if (slab.iid_ == instanceId && slab.qid_ == qid) visit(slab);
  }
}

}  // namespace vekt::fs
