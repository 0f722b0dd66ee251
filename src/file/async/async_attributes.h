// Reading and changing one object's attributes without blocking.
#pragma once

#include <cstdint>

#include "cluster/call/async.h"
#include "file/path/attr_reader.h"
#include "vekt/export.h"

namespace vekt::fs {

class AccessChecks;
class Inode;
class TimeUpdates;
namespace zivu {
class ClusterInfoResponse;
}
class SetattrRequest;
class SetattrResponse;

// A facet of VekClient. Thread-safe. What an argument points to must outlive the operation; null
// `creds` means the operation's user. One that sends a request ends on the file's queue.
class VEKT_EXPORT AsyncAttributes {
 public:
  AsyncAttributes(ClientCore& core, FileCaches& caches, AccessChecks& access)
      : core_(core), caches_(caches), access_(access) {}

  // See AttrReader. `options.username` has no effect.
  Async GetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options = {});
  Async DoGetAttrAsync(Fid fid, VekClntFileAttr* fattr, GetAttrOptions options = {});

  // Changes what `fattr->mask` selects. A truncation, or `flush`, first writes out buffered data,
  // which needs the task executor.
  Async SetAttrAsync(Fid fid, const VekClntFileAttr* fattr, bool perm, VekClntFileAttr* retAttr,
                     bool flush, const CredentialsMsg* creds = nullptr);
  // Sends the request as it is, credentials included, and touches no cache.
  Async DoSetAttrAsync(const SetattrRequest* req, SetattrResponse* resp, int mask);

  // Has the server stamp the modification and change times with its own clock.
  Async SetMtimeAsync(Fid fid, const CredentialsMsg* creds = nullptr);
  // The same for the access time; the second also traces a failure.
  Async DoUpdateAtimeAsync(Fid fid, const CredentialsMsg* creds = nullptr);
  Async SetAtimeAsync(Fid fid, const CredentialsMsg* creds = nullptr);

  // The volume's quota and use in bytes, or without a quota the cluster's size and use. A volume
  // that ZIVU does not know gives the cluster's; a failure writes neither output.
  Async GetDiskStatusForFidAsync(Fid fid, uint64_t* capacity, uint64_t* used,
                                 const CredentialsMsg* creds = nullptr);
  // The cluster's size and use; either output may be null, not both. Writes what the reply gives.
  Async GetDiskStatusAsync(uint64_t* capacity, uint64_t* used,
                           const CredentialsMsg* creds = nullptr);
  // Ends with the request's error, else the reply's status.
  Async GetClusterInfoAsync(zivu::ClusterInfoResponse* resp, bool diskUsageOnly,
                            const CredentialsMsg* creds = nullptr);

  // At a read of `inode`, which the caller holds open: has the server stamp its access time if it
  // wants that, asking at most once an hour. The update goes to `times`' idle flusher if it has
  // one, and is otherwise made before the end. Always ends with 0.
  Async CheckAndUpdateAtimeAsync(Inode& inode, TimeUpdates& times,
                                 const CredentialsMsg* creds = nullptr);

  // `*granted` is written only on success.
  Async GetUserPermissionAsync(Fid fid, uint32_t requested, uint32_t* granted,
                               const CredentialsMsg* creds = nullptr);

 private:
  Async UpdateAtimeIfNeeded(Inode* inode, TimeUpdates* times, const CredentialsMsg* creds);

  ClientCore& core_;
  FileCaches& caches_;
  AccessChecks& access_;
};

}  // namespace vekt::fs
