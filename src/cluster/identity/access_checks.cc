#include "cluster/identity/access_checks.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Owner, group, the three times, mode and size.
constexpr uint32_t kKernelCheckedAttributes = 0x91f;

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

}  // namespace

int AccessChecks::GetUserPermission(Fid fid, uint32_t requested, uint32_t* granted,
                                    const CredentialsMsg* creds) {
  VEKT_TRACE(Client, Debug, "GetUserPermission: enter %llu.%llu.%llu with access bits %lld",
             VEKT_FID(fid), requested);
  return core_.calls().Run(PermissionOp{fid, requested, creds, granted});
}

int AccessChecks::hasAccess(Fid fid, uint32_t requested, const CredentialsMsg* creds) {
  uint32_t granted = 0;
  if (const int err = GetUserPermission(fid, requested, &granted, creds)) return err;
  return granted == requested ? 0 : EACCES;
}

bool AccessChecks::SkipOwnerAccessCheck(uint32_t attributeMask) const {
  return core_.isFuseClient() && (attributeMask & kKernelCheckedAttributes) != 0;
}

}  // namespace vekt::fs
