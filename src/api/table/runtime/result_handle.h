// The object behind a result of the C table API: one row, a hold on the open table it was read
// from, and a share of the memory its cells point into, all kept until the caller destroys the
// result. It needs its connection, not its client, so it may outlive both the get that made it
// and the client.
#pragma once

#include <cstddef>
#include <memory>

#include "api/table/runtime/handle.h"

namespace vekt::fs {
class ResultBlock;
class VekClient;
class VektCResult;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBConnectionHandle;
class VektDBTableInode;

class VektDBResultHandle final : public VektDBHandle {
 public:
  // Takes the row over and a hold of its own on `entry` (either may be null); `memory` keeps
  // alive whatever the row's cells point into.
  VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry, fs::VektCResult* res,
                     std::shared_ptr<const void> memory = {});
  // The same, taking over the caller's own hold on `entry` rather than making one: a get's or a
  // mutation's, which would otherwise give it back as the row is made.
  struct AdoptHold {};
  VektDBResultHandle(AdoptHold, VektDBClientHandle* client, VektDBTableInode* entry,
                     fs::VektCResult* res, std::shared_ptr<const void> memory = {});
  // The same for one of many rows (a scan batch's) that share one hold on `entry`, made by
  // ShareTableHold and kept in `memory` with whatever else the row needs alive.
  struct SharedHold {};
  VektDBResultHandle(SharedHold, VektDBClientHandle* client, VektDBTableInode* entry,
                     fs::VektCResult* res, std::shared_ptr<const void> memory);
  // One hold on `entry` of the client's connection, given back when the last share goes; null
  // for no entry or connection.
  static std::shared_ptr<const void> ShareTableHold(VektDBClientHandle* client,
                                                    VektDBTableInode* entry);
  // Frees the row, lets go of the memory and gives the hold back.
  ~VektDBResultHandle() override;

  // Made on their own, or beside their rows in a batch's block (table/result/result_block.h).
  static void* operator new(size_t size);
  static void* operator new(size_t size, fs::ResultBlock* block);
  static void operator delete(void* handle) noexcept;
  static void operator delete(void* handle, fs::ResultBlock* block) noexcept;

  // The file client of the row's connection.
  fs::VekClient* vekClient() const;

  VektDBConnectionHandle* const vdbConn;
  VektDBTableInode* const vdbInode;
  fs::VektCResult* const result;

 private:
  VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry, fs::VektCResult* res,
                     std::shared_ptr<const void> memory, bool ownHold);

  const std::shared_ptr<const void> memory_;
  const bool ownHold_;  // Whether the hold on `vdbInode` is this row's alone.
};

}  // namespace vekt::db
