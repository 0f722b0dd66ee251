/*
 * Binds the calling thread to a dispatch queue by keeping its queue word and stack floor in
 * thread-local variables. Once a thread-id table is published, claims also record the kernel
 * thread id there; a thread that claimed earlier is missing from it until it claims again.
 */
#include "base/cpu_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "base/check.h"

namespace vekt::fs {
namespace {

constinit std::atomic<FsrvTidDB*> g_tidTable{nullptr};

// Stacks grow down: a frame at or below this address is too deep.
constinit thread_local uintptr_t t_stackFloor = 0;

size_t DefaultStackSize() {
  pthread_attr_t attr;
  int s = pthread_attr_init(&attr);
  VEKT_CHECK(s == 0);
  size_t size = 0;
  s = pthread_attr_getstacksize(&attr, &size);
  VEKT_CHECK(s == 0);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace

void SetMyCpuQid(CpuQid myQid, int instanceId) {
  VEKT_CHECK(myQid < CpuQ_Max && instanceId >= 0 && instanceId < MAX_INSTANCES);
  internal::t_queueWord = static_cast<uint64_t>(instanceId) << 32 | myQid;
  // With an 8 MiB default stack the floor lies 6 MiB below this frame.
  t_stackFloor =
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 3 * DefaultStackSize() / 4;
  if (FsrvTidDB* table = g_tidTable.load(std::memory_order_acquire)) {
    std::atomic_ref(table->tid[instanceId][myQid]).store(gettid(), std::memory_order_relaxed);
  }
}

bool IsStackDeep() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) <= t_stackFloor;
}

void ThreadIdDBInit(FsrvTidDB* table, int ninstances) {
  table->numInstances = ninstances;
  // The release pairs with the acquire loads, so whoever sees the table also sees numInstances
  // set.
  g_tidTable.store(table, std::memory_order_release);
}

void ThreadIdDBSetFsrvPID(pid_t pid) {
  FsrvTidDB* shmFsrvTidDB = g_tidTable.load(std::memory_order_acquire);
  VEKT_CHECK(shmFsrvTidDB);
  shmFsrvTidDB->fsrvPid = pid;
}

}  // namespace vekt::fs
