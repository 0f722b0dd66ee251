/*
 * Maps clients' System V shared-memory segments into this process and hands out bounds-checked
 * pieces of them. Attach looks a segment up by id in a list ordered by last use, under one lock,
 * and maps it if it is missing.
 */
#include "minicluster/services/client_memory.h"

#include <sys/shm.h>

#include <list>
#include <mutex>

#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {

std::shared_ptr<const ClientMemory> ClientMemory::Attach(int id) {
  constexpr size_t kKept = 8;
  static std::mutex mutex;
  static std::list<std::shared_ptr<const ClientMemory>> recent;

  // While a segment is attached its id cannot pass to another.
  const std::lock_guard lock(mutex);
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if ((*it)->id_ != id) continue;
    recent.splice(recent.begin(), recent, it);
    return recent.front();
  }
  recent.push_front(std::make_shared<ClientMemory>(id));
  // A segment dropped here stays mapped until its last holder lets go of it.
  if (recent.size() > kKept) recent.pop_back();
  return recent.front();
}

ClientMemory::ClientMemory(int id) : id_(id) {
  shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) throw Refusal{errno};
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) throw Refusal{errno};
  bytes_ = {static_cast<char*>(address), status.shm_segsz};
}

ClientMemory::~ClientMemory() { shmdt(bytes_.data()); }

std::span<char> ClientMemory::Slice(uint64_t offset, uint64_t length) const {
  // Subtracting, rather than adding offset and length, keeps a huge length from wrapping around
  // and passing.
  Require(offset <= bytes_.size() && length <= bytes_.size() - offset, EFAULT);
  return bytes_.subspan(offset, length);
}

}  // namespace vekt::fs::minicluster
