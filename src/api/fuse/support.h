// What the daemon's entry points share: the guard, and the step from the daemon's records to the
// client's and back.
#pragma once

#include <sys/types.h>

#include <string>

#include "api/common/entry.h"
#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "file/namespace/listing_options.h"
#include "vekt/fuse.h"

// Traces a bad argument and is EINVAL, also in errno, for the entries that return the number.
#define VEKT_REFUSE_NUMBER(...)                      \
  [&] {                                              \
    VEKT_TRACE(LibHdfsApiSupport, Err, __VA_ARGS__); \
    return ::vekt::fs::AlsoInErrno(EINVAL);          \
  }()

namespace vekt::fs {

class CredentialsMsg;
class InodePlus;
class ListXAttrResponse;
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

// A file removed while open keeps a hidden name until its last close, which is no name of it for
// the caller: it is not counted, so that such a file shows no links, as on a local file system.
void UncountHiddenName(VekClient& client, const Fid& fid, FuseFileAttr* attr);

// The attributes of `fid`, from the inode table when they are current there, with the size that
// this process's open inode holds. The error number; ESTALE is not traced.
int lookupattr(VekClient& client, const Fid& fid, VekClntFileAttr* fattr);

// Which daemon instance of the process this library serves; fuseInit sets it.
void SetLibraryIndex(uint32_t index);

// Stores the cluster's capacity and use, in bytes, through the pointers given: 0, or EIO while the
// cluster has not told them, for there is nothing true to report then.
int CopyDiskStatus(VekClient& client, uint64_t* capacity, uint64_t* used);

// Closes a daemon's handle: its stream, the stream's read-ahead session and the handle itself go,
// whatever the close answers. 0, or -1 with errno; argument errors are traced in `entry`'s module.
int CloseHandle(const Entry& entry, hdfsFS fs, hdfsFile file, bool flush);

// Puts the size of a file open in this process into `fattr`. Does nothing for one not open here.
void ApplyOpenSize(VekClient& client, const Fid& fid, VekClntFileAttr* fattr);

// The record that a setattr of the `mask` fields of `attr` sends for `fid`.
VekClntFileAttr SetattrRecordOf(const Fid& fid, const FuseFileAttr* attr, int mask,
                                short replication);

// The record that a create of `mode` less `mask` sends, and whether it makes a device, FIFO or
// socket, which takes `dev`.
VekClntFileAttr CreateRecordOf(mode_t mask, mode_t mode, const dev_t* dev, bool* device);
// What a create whose request ended with `err` reports: the error number, EEXIST for an existing
// name only with O_EXCL, and EIO (or EEXIST) when the reply described no entry. Fills what it can
// of `childFid` and `attr` (each may be null) from the reply or the held inode.
int CreateOutcome(int err, bool device, VekClntFileAttr& reply, const InodeRef& inode, int flags,
                  const Fid& parent, const char* name, FuseFid* childFid, FuseFileAttr* attr);

// The stream that an open with these flags makes; access mode 3 is read-write.
hdfsStreamType StreamTypeOf(int flags);
// Whether an open with `flags` truncates the file: 0, or EACCES for a read-only one.
int TruncationAtOpen(int flags, bool* truncate);
// What an open does to its new stream after any truncation: the position of O_APPEND, and the
// page cache, which O_DIRECT, O_DSYNC and O_SYNC or a shortage of pages leave out. 0 or ENOMEM.
int FinishOpenStream(InodePlus& stream, int flags);

// Packs one batch of a listing into the daemon's `buf`, an array of ReadDirEntry, at most `room`
// of them; with `needsChildAttrs` also each entry's fid and access-expression flag into `resp`.
// An entry whose attributes cannot be converted is skipped. resp->eod tells whether the directory
// ended with this batch; *cookie becomes that of the last record looked at. Returns the count.
uint32_t PackDirEntries(const DirRecords& records, uint32_t room, bool eod, bool needsChildAttrs,
                        char* buf, readdir_resp_t* resp, uint64_t* cookie);
// The entries that one batch may hold when the daemon asks for `asked`; 0 asks for the most.
uint32_t BatchRoom(uint32_t asked);

// Whether a read of the daemon goes past the page cache: asked for, or so decided by the read-ahead
// window that the read moves (with `dora`), or because the stream has no page cache.
bool ReadsDirectly(InodePlus& stream, uint64_t offset, uint32_t length, int dora, int skipCache,
                   const CredentialsMsg* creds);

// The two entries that every directory shows.
enum class SpecialEntry { kDfs, kTier };

// A new fid for such an entry: 0 or EINVAL.
int MakeSpecialFid(SpecialEntry kind, FuseFid* fid);

// The attributes of the special entry `child` from those of its parent, which it overwrites in
// part: 0 or the conversion's error.
int SpecialAttrFromParent(VekClntFileAttr& parent, const FuseFid& child, FuseFileAttr* attr);

// What a readlink hands out: a copy, cut to what the daemon takes, that is the caller's to free;
// null with ENOMEM.
const char* LinkTextCopy(std::string& text);
// The text of a link that `fid` would show for lack of its own: 0 for a table, else EINVAL.
int TableLinkText(const Fid& fid, const VekClntFileAttr& fattr, std::string* text);

// Extended attributes. A read's ENOENT is ENODATA; the result is traced.
int XAttrReadError(int err, const Fid& fid);
// The names that fit into `size` bytes of `buffer` (may be null), each with its NUL; a name too
// long is skipped, and a later, shorter one may still fit. The length of the whole list.
int PackXAttrNames(const ListXAttrResponse& reply, char* buffer, size_t size);

}  // namespace vekt::fs
