#include "base/thread_local_store.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/check.h"
#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"

namespace vekt::fs {

// Stands before each block and is the key's value: the exit handler is told nothing else.
struct alignas(std::max_align_t) ThreadLocalStore::Prefix {
  thrdLclDestructor destructor;
};

struct ThreadLocalStore::Registry {
  static Registry& Get() {
    static NoDestructor<Registry> registry;
    return *registry;
  }

  // A forked child gets it back unlocked, for its threads' ends, which only read the list; the
  // list changes by a few stores as a store is made or ended.
  ForkSafeMutex mutex;
  IntrusiveList<ThreadLocalStore, &ThreadLocalStore::globalQueueEntry> stores;  // Guarded by mutex.
};

ThreadLocalStore::ThreadLocalStore(thrdLclDestructor destructor) : thrdDestr(destructor) {
  const int rc = pthread_key_create(&thrdKey, destroyLocalStore);
  VEKT_CHECK(rc == 0);
  Registry& registry = Registry::Get();
  std::lock_guard lock(registry.mutex);
  registry.stores.PushBack(this);
}

ThreadLocalStore::~ThreadLocalStore() {
  deleteLocalStore();
  Registry& registry = Registry::Get();
  std::lock_guard lock(registry.mutex);
  registry.stores.Remove(this);
  pthread_key_delete(thrdKey);
}

void* ThreadLocalStore::createLocalStore(int size) {
  if (size < 0) return nullptr;
  deleteLocalStore();
  void* memory = malloc(sizeof(Prefix) + size);
  if (memory == nullptr) return nullptr;
  auto* prefix = new (memory) Prefix{thrdDestr};
  if (pthread_setspecific(thrdKey, prefix) != 0) {
    free(memory);
    return nullptr;
  }
  return prefix + 1;
}

void* ThreadLocalStore::getLocalStore() const {
  auto* prefix = static_cast<Prefix*>(pthread_getspecific(thrdKey));
  return prefix != nullptr ? prefix + 1 : nullptr;
}

void ThreadLocalStore::deleteLocalStore() {
  if (void* prefix = pthread_getspecific(thrdKey)) {
    pthread_setspecific(thrdKey, nullptr);
    destroyLocalStore(prefix);
  }
}

void ThreadLocalStore::deleteAllLocalStoreForThread() {
  std::vector<ThreadLocalStore*> used;
  {
    Registry& registry = Registry::Get();
    std::lock_guard lock(registry.mutex);
    for (ThreadLocalStore& store : registry.stores) {
      if (store.getLocalStore() != nullptr) used.push_back(&store);
    }
  }
  for (ThreadLocalStore* store : used) store->deleteLocalStore();
}

std::unique_lock<ForkSafeMutex> ThreadLocalStore::LockRegistryForTest() {
  return std::unique_lock(Registry::Get().mutex);
}

void ThreadLocalStore::destroyLocalStore(void* memory) {
  auto* prefix = static_cast<Prefix*>(memory);
  if (prefix->destructor != nullptr) prefix->destructor(prefix + 1);
  free(memory);
}

}  // namespace vekt::fs
