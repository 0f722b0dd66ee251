/*
 * Creates the work-area slabs that a kind of client uses, then tunes and reports them. Each kPools
 * row pairs a pool with a mask of users: Init matches it against the client's bit, and the other
 * functions skip pools that were not created.
 */
#include "dispatch/work_area/async_wa_slabs.h"

#include <mutex>

#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr unsigned Bit(AsyncWASlabs::Client client) { return 1u << static_cast<unsigned>(client); }

constexpr unsigned kS3 = Bit(AsyncWASlabs::Client::S3);
constexpr unsigned kFuse = Bit(AsyncWASlabs::Client::POSIX_CLIENT_FUSE);
constexpr unsigned kNfs4 = Bit(AsyncWASlabs::Client::NFS_V4);
// Shares the mask with the client bits, so Client values must stay below 8.
constexpr unsigned kReadWrite = 1u << 8;

constexpr struct {
  WAPool id;
  const char* name;
  unsigned users;
} kPools[] = {
#define VEKT_WA_POOL(id, name, users) {WAPool::id, name, users},
#include "dispatch/work_area/pools.inc"
#undef VEKT_WA_POOL
};

}  // namespace

void AsyncWASlabs::Init(Client client) {
  static constinit std::mutex creating;
  std::lock_guard lock(creating);
  for (const auto& row : kPools) {
    // A later Init for another client adds only the pools still absent.
    if ((row.users & Bit(client)) == 0 || pool(row.id) != nullptr) continue;
    pools_[static_cast<size_t>(row.id)].store(new CWASlab(row.name), std::memory_order_release);
  }
}

void AsyncWASlabs::SetMaxBufsForRWSlabs(uint16_t count) {
  // Reaches only slabs that already exist, so Init must come first.
  for (const auto& row : kPools) {
    CWASlab* slab = pool(row.id);
    if (slab != nullptr && (row.users & kReadWrite) != 0) slab->SetMaxFreeCount(count);
  }
}

void FillClientWAInfo(PrintServerResponse& reply) {
  if (g_asyncWASlabs.pool(WAPool::kAsyncRead) == nullptr) return;
  for (const auto& row : kPools) {
    if (CWASlab* slab = g_asyncWASlabs.pool(row.id)) slab->FillThreadInfos(reply.mutable_threads());
  }
}

}  // namespace vekt::fs
