// Access rights and space, by fid.
#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "proto/common.pb.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// The mask is translated to the client's own bits for the query, and the granted bits are
// translated back with the same isDirectory, so both directions treat the object as the same kind.
// *allowedAccess is written only on success; an error leaves the caller's value as it was.
int access_ll(hdfsFS fs, FuseFid* fid, int mask, bool isDirectory, int* allowedAccess) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs object is NULL");
  if (allowedAccess == nullptr) return VEKT_REFUSE(kFuseLl, "access_ll: NULL result");
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid file = FidOf(fid);
    uint32_t allowed = 0;
    const int err = client->GetUserPermission(
        file, static_cast<uint32_t>(posix2vekt_access(mask, isDirectory)), &allowed);
    if (err != 0) return Fail(err);
    *allowedAccess = vekt2posix_access(static_cast<int>(allowed), isDirectory);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "access_ll : fid %llu.%llu.%llu mask 0x%x, allowed 0x%x",
               VEKT_FID(file), mask, *allowedAccess);
    return 0;
  });
}

int statfs_ll(hdfsFS fs, FuseFid* f, uint64_t* cap, uint64_t* used) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs is NULL");
  if (cap == nullptr || used == nullptr) return VEKT_REFUSE(kFuseLl, "statfs_ll: NULL result");
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    FidMsg fid;
    // f may be null: the message then stays as constructed and is passed on that way, whereas a
    // null cap or used is refused above.
    if (f != nullptr) convertToFidMsg(&fid, *f);
    return ZeroOrFail(client->GetCidCache().GetDiskStatusForFid(&fid, cap, used));
  });
}
