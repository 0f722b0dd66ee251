#include "cluster/identity/access_checks.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "cluster/identity/permission_op.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Owner, group, the three times, mode and size.
constexpr uint32_t kKernelCheckedAttributes = 0x91f;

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
