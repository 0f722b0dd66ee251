/*
 * Keeps two inode steps that can block, dropping the last hold and flushing, off the calling
 * thread when they would really block.
 */
#include "file/async/async_inodes.h"

#include "file/inode/inode_tab.h"

namespace vekt::fs {
namespace {

Async ReleaseLastHold(InodeRef inode) {
  (void)co_await BlockingEnd([&] {
    inode.reset();
    return 0;
  });
  co_return 0;
}

}  // namespace

Async ReleaseAsync(InodeRef inode) {
  if (!inode || inode.TryReset()) return Async::Ready(0);
  return ReleaseLastHold(std::move(inode));
}

Async FlushBuffersAsync(InodeTab& inodes, Fid fid, int* flushErr) {
  int ignored = 0;
  int& outcome = flushErr != nullptr ? *flushErr : ignored;
  outcome = 0;
  // Without an inode there is nothing to flush, so no executor is needed.
  if (inodes.RefCount(fid) == 0) co_return 0;
  co_return co_await OnExecutor([&] {
    outcome = inodes.FlushBuffers(fid);
    return 0;
  });
}

}  // namespace vekt::fs
