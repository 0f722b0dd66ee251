/*
 * Carries trace levels between this process and an outside tool through shared memory: Create sets
 * up the segment, and each ServeRequests call applies the levels posted there, then publishes
 * those in force.
 */
#include "trace/control_segment.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

namespace vekt::fs {
namespace {

constexpr size_t kSegmentSize = 1234;
constexpr int32_t kNoRequest = -1;

void PublishLevels(debuglevel_t& shared) {
  for (int module = 0; module < Module::Total; ++module) {
    shared.traceLevel[module] = GetModuleLevel(module);
  }
}

}  // namespace

ControlSegment::~ControlSegment() {
  if (shared_ != nullptr) shmdt(shared_);
}

void ControlSegment::Create() {
  constexpr char kWhere[] = "createFileClientShm";
  const int id = shmget(IPC_PRIVATE, kSegmentSize, IPC_CREAT | IPC_EXCL | 0644);
  if (id < 0) {
    fprintf(stderr, "%s(%d): Shmget failed for IPC_PRIVATE : errno %d \n", kWhere, 1646, errno);
    return;
  }
  void* address = shmat(id, nullptr, 0);
  const int err = errno;
  // Marked for removal while attached, the segment lasts until its last detach, so it goes even if
  // the process is killed. errno was saved first because this call may change it.
  shmctl(id, IPC_RMID, nullptr);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    fprintf(stderr, "%s(%d): Could not attach to shared memory id %d,  errno %d\n", kWhere, 1653,
            id, err);
    return;
  }
  auto* shared = static_cast<debuglevel_t*>(address);
  // A new segment is all zeros, and 0 would pass as a level to set.
  for (auto& request : shared->setLevel) request = kNoRequest;
  PublishLevels(*shared);
  shared_ = shared;
  id_ = id;
}

void ControlSegment::ServeRequests() {
  debuglevel_t* shared = shared_;
  if (shared == nullptr || shared->modifyDebug == 0) return;
  if (shared->isPut != 0) {
    for (int module = 0; module <= Module::Total; ++module) {
      int32_t level = shared->setLevel[module];
      if (level < 0 || level > TraceLevel::Total) continue;
      SetModuleLevel(module, static_cast<uint8_t>(level));
      // Clears only the request just applied: if the tool has written another level meanwhile, the
      // exchange fails and that one stays.
      shared->setLevel[module].compare_exchange_strong(level, kNoRequest);
    }
    shared->isPut = 0;
  }
  PublishLevels(*shared);
  // Cleared last, because the tool waits for it and must find the levels published.
  shared->modifyDebug = 0;
}

}  // namespace vekt::fs
