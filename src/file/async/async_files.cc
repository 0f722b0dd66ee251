/*
 * Opens a file by fetching its attributes and entering them in the inode table, and runs the
 * blocking flushes and closes on the task executor under the right user. The executor may refuse a
 * job, so the methods that take over a hold pass it to ReleaseAsync afterwards, which has nothing
 * to do if the job already consumed it.
 */
#include "file/async/async_files.h"

#include <utility>

#include "cluster/client_core.h"
#include "cluster/identity/thread_user.h"
#include "file/async/async_attributes.h"
#include "file/async/async_inodes.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode_tab.h"
#include "file/path/file_caches.h"
#include "file/path/open_rules.h"
#include "file/writeback/file_sync.h"

namespace vekt::fs {

template <typename Body>
Async AsyncFiles::OnExecutorAs(const CredentialsMsg* creds, Body body) {
  // The lambda borrows `creds` and `body` from this frame, which lasts until the awaited job has
  // ended.
  co_return co_await OnExecutor([&] {
    const ScopedUser restore;  // The executor's threads serve every user in turn.
    core_.SetThreadLocalUserInfo(creds);
    return body();
  });
}

Async AsyncFiles::OpenAsync(Fid fid, InodeRef* inode, bool failIfNotRegular,
                            const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, ">Open: file %llu.%llu.%llu", VEKT_FID(fid));
  InodeTab& inodes = caches_.GetInodeTable();
  // Taken before the request leaves, so the time handed to FinishOpenByFid is never later than the
  // moment the attributes were asked for.
  const QueryTime asked = inodes.BeginQuery();
  VekClntFileAttr fattr;
  int err = co_await attrs_.GetAttrAsync(fid, &fattr, {.userCreds = creds, .skipCacheRead = true});
  co_await OnQueue(fid);
  InodeRef held;
  // Gets the fetch's error as well, so a failed fetch and a refused file leave by the same path.
  err = FinishOpenByFid(inodes, fid, err, fattr, asked, failIfNotRegular, &held);
  if (inode != nullptr) {
    *inode = std::move(held);
  } else {
    (void)co_await ReleaseAsync(std::move(held));
  }
  co_return err;
}

Async AsyncFiles::CloseAsync(InodeRef inode, bool flush, const CredentialsMsg* creds) {
  const int err =
      co_await OnExecutorAs(creds, [&] { return sync_.Close(std::move(inode), flush); });
  (void)co_await ReleaseAsync(std::move(inode));  // Still held only if the close never ran.
  co_return err;
}

Async AsyncFiles::FlushBuffersAsync(Fid fid, const CredentialsMsg* creds) {
  co_return co_await OnExecutorAs(creds, [&] { return sync_.FlushBuffers(fid); });
}

Async AsyncFiles::FlushAndInvalidateReadPagesAsync(Fid fid, uint64_t filesize,
                                                   const CredentialsMsg* creds) {
  co_return co_await OnExecutorAs(creds,
                                  [&] { return sync_.FlushAndInvalidateReadPages(fid, filesize); });
}

Async AsyncFiles::CloseFileAsync(InodePlus& stream, bool flush, const CredentialsMsg* creds) {
  co_return co_await OnExecutorAs(creds, [&] { return stream.closeFile(flush); });
}

Async AsyncFiles::ReleaseInodeAsync(InodeRef inode, const CredentialsMsg* creds) {
  (void)co_await OnExecutorAs(creds, [&] {
    // If the executor refuses the job, `inode` keeps its hold and the ReleaseAsync below drops it;
    // otherwise that call finds it empty.
    inode.reset();
    return 0;
  });
  (void)co_await ReleaseAsync(std::move(inode));
  co_return 0;
}

}  // namespace vekt::fs
