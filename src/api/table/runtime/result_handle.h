// The object behind a result of the C table API: one row and the open table it was read from,
// held until the caller destroys the result. It must be destroyed before its client, through
// which it gives the table back.
#pragma once

#include "api/table/runtime/handle.h"

namespace vekt::fs {
class VektCResult;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBTableInode;

class VektDBResultHandle final : public VektDBHandle {
 public:
  // Takes the row and the caller's hold on `entry`; either may be null.
  VektDBResultHandle(VektDBClientHandle* client, VektDBTableInode* entry, fs::VektCResult* res);
  // Gives the hold back and frees the row with everything it handed out.
  ~VektDBResultHandle() override;

  VektDBTableInode* const vdbInode;
  fs::VektCResult* const result;
};

}  // namespace vekt::db
