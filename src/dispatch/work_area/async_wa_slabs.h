#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dispatch/work_area/cwa_slab.h"

namespace vekt::fs {

class PrintServerResponse;

// One for each pooled type of work area: kReadPages holds ReadPagesWA.
enum class WAPool : size_t {
#define VEKT_WA_POOL(id, name, users) id,
#include "dispatch/work_area/pools.inc"
#undef VEKT_WA_POOL
  kCount
};

// The work-area pools of the process. Only the gateway daemons and the embedding server create
// any; elsewhere work areas come from the heap. Thread-safe; a pool lasts as long as the process.
class AsyncWASlabs {
 public:
  // The kinds of process that have pools.
  enum class Client { S3, POSIX_CLIENT_FUSE, NFS_V4 };

  // Creates the pools of that kind which do not exist yet.
  void Init(Client client);

  // Lets each existing read and write pool keep `count` released work areas. The others keep none.
  void SetMaxBufsForRWSlabs(uint16_t count);

  // Null if this process has no such pool.
  CWASlab* pool(WAPool id) const {
    return pools_[static_cast<size_t>(id)].load(std::memory_order_acquire);
  }

 private:
  std::array<std::atomic<CWASlab*>, static_cast<size_t>(WAPool::kCount)> pools_{};
};

inline constinit AsyncWASlabs g_asyncWASlabs;

// Binds a type of work area to its pool, which no other type may use:
//
//   struct ReadPagesWA : PooledWA<ReadPagesWA, WAPool::kReadPages> { ... };
template <typename WA, WAPool kPool>
class PooledWA : public WorkAreaHeader {
 public:
  // Never null. A reused work area is not constructed again: set every field that you rely on.
  static WA* Allocate() {
    CWASlab* pool = g_asyncWASlabs.pool(kPool);
    if (pool == nullptr) return new WA;
    if (WorkAreaHeader* kept = pool->Reuse()) return static_cast<WA*>(kept);
    WA* wa = new WA;
    pool->Adopt(wa, sizeof(WA));
    return wa;
  }

  // Gives it back to where it came from, even if its pool was created meanwhile. Null is ignored.
  static void Free(WA* wa) {
    if (wa == nullptr) return;
    if (wa->origin() == nullptr || !wa->origin()->Release(wa)) delete wa;
  }
};

// Appends the operations in flight to a debug reply, one pool at a time. Only the embedding server
// reports any.
void FillClientWAInfo(PrintServerResponse& reply);

}  // namespace vekt::fs
