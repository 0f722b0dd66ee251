#pragma once

#include <pthread.h>

#include <mutex>

#include "base/fork_safe_mutex.h"
#include "base/intrusive_list.h"

namespace vekt::fs {

// Gives each thread a block of its own, of a size chosen at run time. The block goes on request or
// when its thread exits. Every call acts on the calling thread's block only.
class ThreadLocalStore {
 public:
  using thrdLclDestructor = void (*)(void* block);

  // `destructor`, if any, sees each block once, just before it is freed, with no lock held.
  explicit ThreadLocalStore(thrdLclDestructor destructor = nullptr);
  ThreadLocalStore(const ThreadLocalStore&) = delete;
  ThreadLocalStore& operator=(const ThreadLocalStore&) = delete;

  // No other thread may still have a block; a process-wide store belongs in a NoDestructor.
  ~ThreadLocalStore();

  // A new, uninitialised block, in place of any earlier one. Null on failure.
  void* createLocalStore(int size);

  // Null when the thread has none.
  void* getLocalStore() const;

  void deleteLocalStore();

  // In every store, oldest store first.
  static void deleteAllLocalStoreForThread();

  // The lock of the list of stores, which making or ending a store and the call above take.
  static std::unique_lock<ForkSafeMutex> LockRegistryForTest();

 private:
  struct Prefix;
  struct Registry;

  static void destroyLocalStore(void* prefix);

  pthread_key_t thrdKey;
  const thrdLclDestructor thrdDestr;
  ListLink<ThreadLocalStore> globalQueueEntry;
};

}  // namespace vekt::fs
