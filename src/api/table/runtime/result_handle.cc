/*
 * Builds and tears down the object that a C caller holds for one table row. The public
 * constructors funnel into a private one and differ in how the table is held: by a new hold, by
 * the caller's adopted one, or by a share carried in `memory`. The destructor undoes just the hold
 * that is the row's own; a shared one ends with its last owner.
 */
#include "api/table/runtime/result_handle.h"

#include <utility>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/ended_mutations.h"
#include "table/result/result.h"
#include "table/result/result_block.h"

namespace vekt::db {

VektDBResultHandle::VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry,
                                       fs::VektCResult* res, std::shared_ptr<const void> memory)
    : VektDBResultHandle(AdoptHold{}, client, entry, res, std::move(memory)) {
  // `vdbInode` is null whenever the connection is, so this one test covers both.
  if (vdbInode != nullptr) vdbConn->incRef(vdbInode);
}

VektDBResultHandle::VektDBResultHandle(AdoptHold, VektDBClientHandle* client,
                                       VektDBTableInode* entry, fs::VektCResult* res,
                                       std::shared_ptr<const void> memory)
    : VektDBResultHandle(client, entry, res, std::move(memory), /*ownHold=*/true) {}

VektDBResultHandle::VektDBResultHandle(SharedHold, VektDBClientHandle* client,
                                       VektDBTableInode* entry, fs::VektCResult* res,
                                       std::shared_ptr<const void> memory)
    : VektDBResultHandle(client, entry, res, std::move(memory), /*ownHold=*/false) {}

// `vdbConn` must stay declared before `vdbInode`, whose initializer reads it: without a connection
// the entry is dropped.
VektDBResultHandle::VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry,
                                       fs::VektCResult* res, std::shared_ptr<const void> memory,
                                       bool ownHold)
    : VektDBHandle(RESULT),
      vdbConn(client != nullptr ? client->vdbConn : nullptr),
      vdbInode(vdbConn != nullptr ? entry : nullptr),
      result(res),
      memory_(std::move(memory)),
      ownHold_(ownHold) {
  vdbClient = client;
}

void* VektDBResultHandle::operator new(size_t size) {
  return fs::ResultBlock::Allocate(nullptr, size);
}
void* VektDBResultHandle::operator new(size_t size, fs::ResultBlock* block) {
  return fs::ResultBlock::Allocate(block, size);
}
void VektDBResultHandle::operator delete(void* handle) noexcept { fs::ResultBlock::Free(handle); }
// Runs only when a constructor throws after the block form of new; a plain delete takes the form
// above.
void VektDBResultHandle::operator delete(void* handle, fs::ResultBlock* /*block*/) noexcept {
  fs::ResultBlock::Free(handle);
}

VektDBResultHandle::~VektDBResultHandle() {
  // The row goes first, while `memory_`, which its cells point into, is still held.
  delete result;
  // A row's result destroyed in its own callback, as most are, goes back with the rest of the run.
  if (ownHold_ && vdbInode != nullptr && !GatherTableRelease(vdbConn, vdbInode)) {
    vdbConn->releaseVektTableInode(vdbInode);
  }
}

std::shared_ptr<const void> VektDBResultHandle::ShareTableHold(VektDBClientHandle* client,
                                                               VektDBTableInode* entry) {
  VektDBConnectionHandle* const conn = client != nullptr ? client->vdbConn : nullptr;
  if (conn == nullptr || entry == nullptr) return nullptr;
  // Taken first: a hold that cannot be made gives it back at once.
  conn->incRef(entry);
  // The deleter keeps a bare connection pointer, so the connection must outlive every share. Three
  // rows sharing one hold cost one incRef and one release, made when the last share goes.
  return std::shared_ptr<const void>(entry, [conn](const void* held) {
    conn->releaseVektTableInode(static_cast<VektDBTableInode*>(const_cast<void*>(held)));
  });
}

fs::VekClient* VektDBResultHandle::vekClient() const {
  return vdbConn != nullptr ? vdbConn->vekClient() : nullptr;
}

}  // namespace vekt::db
