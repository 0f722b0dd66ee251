// What the daemon's entry points share: the guard, and the step from the daemon's records to the
// client's and back.
#pragma once

#include "api/common/entry.h"
#include "cluster/fid.h"
#include "vekt/fuse.h"

// Traces a bad argument and is EINVAL, also in errno, for the entries that return the number.
#define VEKT_REFUSE_NUMBER(...)                      \
  [&] {                                              \
    VEKT_TRACE(LibHdfsApiSupport, Err, __VA_ARGS__); \
    return ::vekt::fs::AlsoInErrno(EINVAL);          \
  }()

namespace vekt::fs {

class VekClient;
struct VekClntFileAttr;

// Entries that return -1 or null.
inline constexpr Entry kFuseLl = {Module::LibHdfsApiSupport};
// Entries that return the error number itself.
inline constexpr Entry kFuseLlErrno = {.module = Module::LibHdfsApiSupport,
                                       .convention = Convention::kErrorNumber};

// A null pointer is the empty fid 0.0.0.
inline Fid FidOf(const FuseFid* fid) {
  return fid == nullptr ? Fid{} : Fid{fid->cid, fid->cinum, fid->uniq};
}

inline void SetFuseFid(FuseFid* out, const Fid& fid) { *out = {fid.cid, fid.cinum, fid.uniq}; }

// Stamps `fid` into the record and converts it: 0 or ENOENT.
int ToFuseAttr(VekClntFileAttr& fattr, const Fid& fid, FuseFileAttr* attr);

// The attributes of `fid`, from the inode table when they are current there, with the size that
// this process's open inode holds. The error number; ESTALE is not traced.
int lookupattr(VekClient& client, const Fid& fid, VekClntFileAttr* fattr);

// Which daemon instance of the process this library serves; fuseInit sets it.
void SetLibraryIndex(uint32_t index);

// Closes a daemon's handle: its stream, the stream's read-ahead session and the handle itself go,
// whatever the close answers. 0, or -1 with errno; argument errors are traced in `entry`'s module.
int CloseHandle(const Entry& entry, hdfsFS fs, hdfsFile file, bool flush);

// Puts the size of a file open in this process into `fattr`. Does nothing for one not open here.
void ApplyOpenSize(VekClient& client, const Fid& fid, VekClntFileAttr* fattr);

}  // namespace vekt::fs
