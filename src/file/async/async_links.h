// Symbolic and hard links, and removing a name or an empty directory, without blocking.
#pragma once

#include <string>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "file/async/async_facet.h"
#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
struct VekClntFileAttr;

// A facet of VekClient. Thread-safe. What an argument points to must outlive the operation; null
// `creds` means the operation's user, and given ones must name a group. Each ends on the queue of
// the file or directory that its request goes to.
class VEKT_EXPORT AsyncLinks : protected AsyncFacet {
 public:
  using AsyncFacet::AsyncFacet;

  // Also has the server stamp the link's access time when it asks for that; a failure of that
  // stamp is only traced.
  Async ReadlinkAsync(Fid fid, std::string* target, const CredentialsMsg* creds = nullptr);
  // The outputs may be null. A reply that makes the link but names no child still succeeds
  // unless an output asked for it.
  Async CreateSymlinkAsync(Fid parent, std::string name, std::string target, Fid* childFid,
                           VekClntFileAttr* childAttrs, const CredentialsMsg* creds = nullptr);
  // The cached entry goes, whatever the outcome, from both of these.
  Async UnlinkAsync(Fid parent, std::string name, const CredentialsMsg* creds = nullptr);
  Async RmdirAsync(Fid parent, std::string name, const CredentialsMsg* creds = nullptr);
  // Goes to the server of the source's container. `attrs`, if given, receives the source's
  // attributes after the change.
  Async CreateHardLinkAsync(Fid source, Fid directory, std::string name, VekClntFileAttr* attrs,
                            const CredentialsMsg* creds = nullptr);
};

}  // namespace vekt::fs
