// The requests that read or change one object's attributes.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// What every setattr has in common. By itself it sends the request as its driver left it.
struct RawSetattrOp {
  using Request = SetattrRequest;
  using Reply = SetattrResponse;
  static constexpr Access kAccess = Access::kUpdate;

  Fid fid;
  int mask = 0;

  Fid Target() const { return fid; }
  Proc Procedure(const ServerFeatures& features) const {
    return features.useSUProc() ? VEKT_FS_PROC(SetattrSUProc) : VEKT_FS_PROC(SetattrProc);
  }
  void Fill(Request& request) const { fid.CopyTo(request.mutable_node()); }
  void Trace(TraceAs as) const;
};

// Changes what `mask` selects. The driver flushes the file first, between Prepare and sending.
struct SetattrOp : RawSetattrOp {
  const VekClntFileAttr* fattr = nullptr;
  bool perm = false;            // A truncation needs write permission even from the owner.
  bool skipOwnerCheck = false;  // What AccessChecks::SkipOwnerAccessCheck says of the mask.
  VekClntFileAttr* retAttr = nullptr;
  CallUser user = {};

  CallUser User() const { return user; }
  int Fill(Request& request) const;
  int Apply(int err, const Reply& reply, FileCaches& caches) const;
};

struct UpdateAtimeOp {
  using Request = SetattrRequest;
  using Reply = SetattrResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(UpdateAtimeProc);

  Fid fid;
  CallUser user = {};

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, FileCaches& caches) const;
};

}  // namespace vekt::fs
