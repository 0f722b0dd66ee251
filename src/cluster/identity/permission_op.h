// Asks which of some access bits a user has on a file, for either driver.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

struct PermissionOp {
  using Request = PermissionRequest;
  using Reply = PermissionResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = {kFileServerProgram, PermissionProc, "GetUserPermission"};

  Fid fid;
  uint32_t requested;
  const CredentialsMsg* creds;
  uint32_t* granted;

  Fid Target() const { return fid; }
  CallUser User() const { return CallUser::Given(creds); }

  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    request.set_access(requested);
  }

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetUserPermission fid %llu.%llu.%llu accesbitsin %d", VEKT_FID(fid),
                    requested);
  }

  void Apply(int err, const Reply& reply) const {
    if (err != 0) {
      VEKT_TRACE(Client, Err, "PermissionProc failed, error %s(%lld), Fid %llu.%llu.%llu",
                 STRERROR(err), err, VEKT_FID(fid));
      return;
    }
    *granted = reply.access();
    VEKT_TRACE(Client, Debug, "PermissionProc: exit accessBitsOut %d%lld", err, *granted);
  }
};

}  // namespace vekt::fs
