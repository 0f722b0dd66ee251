// Removing a directory with all that is below it, without blocking.
#pragma once

#include <string>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncLinks;
class AsyncListing;
class AsyncPaths;
class CredentialsMsg;
class FileCaches;
struct RemovalLevel;

// A facet of VekClient: the asynchronous form of TreeRemoval::Rmdirs, with the same rules. It lists
// each directory whole, then removes its entries one at a time in the listing's order, so that a
// whole tree has one request in flight, and stops at the first failure. Below the given name it
// goes by the fids that it listed, follows no symbolic link, and empties the volumes mounted in the
// tree. Thread-safe. Null `creds` means the operation's user. It ends on the work queue that it
// was started on, or, from a thread without one, on the queue of the fid it was given.
class VEKT_EXPORT AsyncTreeRemoval {
 public:
  AsyncTreeRemoval(FileCaches& caches, AsyncPaths& paths, AsyncLinks& links, AsyncListing& listing)
      : caches_(caches), paths_(paths), links_(links), listing_(listing) {}

  // Empties and removes `name`, one component, which may be a link to the directory.
  Async RmdirsAsync(Fid parentFid, std::string name, const CredentialsMsg* creds = nullptr);
  // Empties the directory and keeps it.
  Async RmdirsAsync(Fid dirFid, const CredentialsMsg* creds = nullptr);

 private:
  // `*listed` tells whether it got as far as listing the directory.
  Async EmptyAsync(const RemovalLevel* directory, bool* listed, const CredentialsMsg* creds);
  Async RemoveListedAsync(const RemovalLevel* directory, const CredentialsMsg* creds);

  FileCaches& caches_;
  AsyncPaths& paths_;
  AsyncLinks& links_;
  AsyncListing& listing_;
};

}  // namespace vekt::fs
