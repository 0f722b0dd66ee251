// The part of the daemon interface that takes the client's own C++ types. The functions keep C
// linkage, so that a daemon finds them by their plain names. None checks its pointers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "vekt/export.h"
#include "vekt/fuse.h"

namespace vekt::fs {
class CredentialsMsg;
class FidMsg;
class VekClient;
struct VekClntFileAttr;
}  // namespace vekt::fs

// The storage that a caller of the asynchronous building blocks below lends them. They keep their
// state in frames of their own, so it is not used; any pointer may be passed.
struct LookupAttrWA;
struct PathLookupAttrWA;
struct GetAttrsSpecialWA;

extern "C" {

// Asynchronous building blocks, each of which calls `cb(cbArg, err)` once with 0 or the error
// number. Started on a dispatch queue, they call back on it.
// The attributes of `*fid`, from the inode table when current there, with the size of a file open
// here; EINVAL for a null fid or record.
VEKT_EXPORT void lookup_attr_async(vekt::fs::VekClient* client, vekt::fs::FidMsg* fid,
                                   vekt::fs::VekClntFileAttr* fattr,
                                   vekt::fs::CredentialsMsg* creds, CallbackFunc* cb, void* cbArg,
                                   LookupAttrWA* wa);
// `name` walked from the root: its fid into *fid and its attributes into *fattr. A final symbolic
// link is itself. `needSlashVekt` has no effect.
VEKT_EXPORT void path_lookupattr(vekt::fs::VekClient* client, const char* name, bool needSlashVekt,
                                 vekt::fs::VekClntFileAttr* fattr, vekt::fs::FidMsg* fid,
                                 vekt::fs::CredentialsMsg* creds, CallbackFunc* cb, void* cbArg,
                                 PathLookupAttrWA* wa);
// special_getattr_async_ll without its checks.
VEKT_EXPORT void special_getattr_async(hdfsFS fs, FuseFid* pFid, FuseFid childFid,
                                       FuseFileAttr* attr, void* creds, CallbackFunc* cb,
                                       void* cbArg, GetAttrsSpecialWA* wa);

// Fids. The message gets all three fields.
VEKT_EXPORT void convertToFidMsg(vekt::fs::FidMsg* fidmsg, FuseFid fid);
VEKT_EXPORT void convertToFid(FuseFid* fid, const vekt::fs::FidMsg* fidmsg);

// From the client's attributes to the daemon's. ENOENT, with st_ino, st_nlink and st_mode left as
// they were, for a fid that cannot be a file's: inode 0xFFFFFFFF or a container id of 2^31 or more.
VEKT_EXPORT int fuseConvertToFuseFileAttrs(const vekt::fs::VekClntFileAttr* fattr,
                                           FuseFileAttr* attr);
VEKT_EXPORT int fuseCreateStatFileInfo(const vekt::fs::VekClntFileAttr* fattr, struct stat* stbuf);
// st_mode, and st_rdev for a device.
VEKT_EXPORT void fusePopulateStatMode(const vekt::fs::VekClntFileAttr* fattr, struct stat* stbuf);

// Back, for a setattr: only the members that `mask` (of SetAttrBitMask) selects. The record's own
// mask is the caller's to set.
VEKT_EXPORT void fuseConvertToVekClntAttrs(const FuseFileAttr* attr, int mask,
                                           vekt::fs::VekClntFileAttr* fattr);
// The type and numbers of a device node to be made with `mode`. The mode itself is not stored.
VEKT_EXPORT void FillDeviceAttrs(vekt::fs::VekClntFileAttr* fattr, const dev_t* dev, mode_t mode);

// One listing entry: the last component of `name`, its attributes and its cookie. Leaves the name
// and cookie alone when the attributes cannot be converted, and returns that error.
VEKT_EXPORT int fillFileInfoEntries(const char* name, const vekt::fs::VekClntFileAttr* fattr,
                                    ReadDirEntry* entry);
// One entry of a packed listing: the stat record, then a length byte, the name and a NUL at
// *fileName, and the cookie at *offsets; both cursors move past what was written.
// fuseListDirectory for a client and path of the caller's. Without `honorInCookie` the listing
// starts at the beginning. The outcome is in *perr (0 or the error number), either may be null.
VEKT_EXPORT void fuse_readdirplus(vekt::fs::VekClient* client, const char* name, bool showVols,
                                  bool needSlash, bool showHidden, int* numEntries, int* perr,
                                  bool honorInCookie, uint64_t* inCookie, char* buf,
                                  uint32_t bufsize);
VEKT_EXPORT int fillFileInfo(vekt::fs::VekClient* clnt, const char* name,
                             const vekt::fs::VekClntFileAttr* fattr, struct stat* statBuf,
                             char** fileName, uint64_t** offsets);

// The attributes of a path, a final link itself, with the size that this process's open file
// holds. 0 or the error number.
VEKT_EXPORT int getAttrStat(vekt::fs::VekClient* client, const char* name, bool needSlash,
                            FuseFileAttr* ffa);
}
