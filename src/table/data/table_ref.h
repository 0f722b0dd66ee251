// The table that a data call is for, as the call needs it.
#pragma once

#include <string>

#include "file/inode/inode.h"

namespace vekt::fs {

class RefreshableTable;

struct TableRef {
  Inode& inode;  // Held by the caller for the call.
  // Fetches the table's attributes again when a server refuses a request sent in the clear; the
  // table's TableState. Null: such a refusal is final.
  RefreshableTable* attributes = nullptr;

  std::string name() const { return inode.name(); }
};

}  // namespace vekt::fs
