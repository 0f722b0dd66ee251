// Opening, flushing and closing files without blocking.
#pragma once

#include <cstdint>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class ClientCore;
class CredentialsMsg;
class FileCaches;
class FileSync;
class InodePlus;

// A facet of VekClient. Thread-safe. What an argument points to must outlive the operation; null
// `creds` means the operation's user. The flushes and closes run their blocking forms on the task
// executor, as the user, and end there; without an executor they end with ESRCH, and a hold that
// they were given is dropped all the same.
class VEKT_EXPORT AsyncFiles {
 public:
  AsyncFiles(ClientCore& core, FileCaches& caches, AsyncAttributes& attrs, class FileSync& sync)
      : core_(core), caches_(caches), attrs_(attrs), sync_(sync) {}

  // Always fetches the attributes afresh, and caches them even when it then refuses. `*inode`, if
  // given, holds the file exactly when the result is 0; without it no hold is kept. Ends on the
  // file's queue.
  Async OpenAsync(Fid fid, InodeRef* inode, bool failIfNotRegular = true,
                  const CredentialsMsg* creds = nullptr);

  // See FileSync.
  Async CloseAsync(InodeRef inode, bool flush, const CredentialsMsg* creds = nullptr);
  Async FlushBuffersAsync(Fid fid, const CredentialsMsg* creds = nullptr);
  Async FlushAndInvalidateReadPagesAsync(Fid fid, uint64_t filesize,
                                         const CredentialsMsg* creds = nullptr);
  // See InodePlus::closeFile. The stream must outlive the operation.
  Async CloseFileAsync(InodePlus& stream, bool flush, const CredentialsMsg* creds = nullptr);
  // Drops the hold. Always 0.
  Async ReleaseInodeAsync(InodeRef inode, const CredentialsMsg* creds = nullptr);

 private:
  // Runs `body` on the executor, acting for `creds` if they are given.
  template <typename Body>
  Async OnExecutorAs(const CredentialsMsg* creds, Body body);

  ClientCore& core_;
  FileCaches& caches_;
  AsyncAttributes& attrs_;
  class FileSync& sync_;  // Named so, because a message enum has a value of that name.
};

}  // namespace vekt::fs
