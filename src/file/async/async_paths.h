// From a path to a fid without blocking.
#pragma once

#include <string>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "file/namespace/entry_options.h"
#include "file/path/lookup_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class AsyncLinks;
class AttrReader;
class CredentialsMsg;
class ClientCore;
class FileCaches;
class PathWalkPlusRequest;
class PathWalkPlusResponse;
struct VekClntFileAttr;

// A facet of VekClient, and the asynchronous driver of PathWalker: the same walk as PathResolver's,
// with every request, link and volume lookup awaited instead of waited for. Thread-safe. What the
// options and outputs point to must outlive the operation.
class VEKT_EXPORT AsyncPaths {
 public:
  AsyncPaths(ClientCore& core, FileCaches& caches, AttrReader& reader, AsyncAttributes& attrs,
             AsyncLinks& links)
      : core_(core), caches_(caches), reader_(reader), attrs_(attrs), links_(links) {}

  // See PathResolver::LookupFid. Ends on the file-server queue of `options.startFid`, or of the
  // null fid without one.
  Async LookupFidAsync(std::string path, Fid* fid, LookupOptions options = {});

  // See PathResolver::PathWalk; `request` and `reply` may be null. Ends wherever its last step did.
  Async PathWalkAsync(std::string path, Fid* fid, LookupOptions options,
                      PathWalkPlusRequest* request, PathWalkPlusResponse* reply);

  // See Entries::Mkdir: a name that exists as a link leads on through it, except for a FUSE
  // client. Given `creds` must name a group. Ends on the parent's queue, or where the link did.
  Async MkdirAsync(Fid parent, std::string name, MkdirOptions options, Fid* childFid,
                   VekClntFileAttr* childAttr, const CredentialsMsg* creds = nullptr);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& reader_;
  AsyncAttributes& attrs_;
  AsyncLinks& links_;
};

}  // namespace vekt::fs
