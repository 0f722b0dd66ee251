// What an open makes of the attributes that it has fetched. No I/O, so either driver runs it.
#pragma once

#include <cstdint>
#include <string_view>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class InodeTab;
struct VekClntFileAttr;
enum class QueryTime : uint64_t;

// Both take the outcome of the lookup or getattr that began at `asked`, and set `*inode` exactly
// when they return 0.

[[nodiscard]] int FinishOpenByPath(InodeTab& inodes, std::string_view file, int err,
                                   const VekClntFileAttr& fattr, QueryTime asked,
                                   bool failIfNotRegular, InodeRef* inode);
[[nodiscard]] int FinishOpenByFid(InodeTab& inodes, const Fid& fid, int err,
                                  const VekClntFileAttr& fattr, QueryTime asked,
                                  bool failIfNotRegular, InodeRef* inode);

// For the traces of a refusal.
const char* FileKindName(const VekClntFileAttr& fattr);

// Whether a lookup's error only sends its caller elsewhere, and so is traced quietly.
bool IsRedirection(int err);

}  // namespace vekt::fs
