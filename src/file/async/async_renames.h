// Moving a name, and hiding a file that is still open, without blocking.
#pragma once

#include <string>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncPaths;
class ClientCore;
class CredentialsMsg;
class FileCaches;

// A facet of VekClient, and the asynchronous driver of RenameOp. Thread-safe. What an argument
// points to must outlive the operation. The requests go to the server of the source directory's
// container and end on its queue.
class VEKT_EXPORT AsyncRenames {
 public:
  AsyncRenames(ClientCore& core, FileCaches& caches, AsyncPaths& paths)
      : core_(core), caches_(caches), paths_(paths) {}

  // See Entries::Rename. Null `creds` means the operation's user.
  Async RenameAsync(Fid srcParent, Fid dstParent, std::string src, std::string dst,
                    const CredentialsMsg* creds = nullptr);

  // These two act for `creds`, which must be given.

  // See HiddenFiles::GetPhantomFilesDirFid. Ends on the queue of the volume's root.
  Async GetPhantomFilesDirFidAsync(Fid fid, Fid* phantomFilesDirFid, const CredentialsMsg* creds);
  // See HiddenFiles::MakeHidden, the form that is given the file's fid.
  Async MakeHiddenAsync(Fid parentFid, Fid childFid, std::string name, Fid* destFilesDirFid,
                        const CredentialsMsg* creds);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  AsyncPaths& paths_;
};

}  // namespace vekt::fs
