// The steps on an inode that may block, for an asynchronous operation.
#pragma once

#include "cluster/call/async.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

class InodeTab;

// Drops a hold. The last one may block, so an operation never just lets an InodeRef go. Always 0.
VEKT_EXPORT Async ReleaseAsync(InodeRef inode);

// Writes out the file's buffered writes, if it has an inode, on the task executor. `*flushErr` is
// what the flush reported; the result is an error only if it could not run.
VEKT_EXPORT Async FlushBuffersAsync(InodeTab& inodes, Fid fid, int* flushErr = nullptr);

}  // namespace vekt::fs
