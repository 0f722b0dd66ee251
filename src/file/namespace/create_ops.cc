/*
 * Builds the requests that create files, device nodes, key-value stores, directories and symlinks,
 * and turns each reply into a status, caller outputs and cache updates. Where input can be
 * refused, Fill does it; Apply then works on the reply and may change the status it was given.
 * Files and devices carry a time stamp taken by the client, by which an EEXIST that an earlier try
 * caused is told from someone else's entry and turned into success. Directories need two more
 * steps after Apply: LinkToFollow, then Conclude.
 */
#include "file/namespace/create_ops.h"

#include <cerrno>

#include "cluster/settings/host_info.h"
#include "file/namespace/cache_upkeep.h"

namespace vekt::fs {
namespace {

std::string_view OrNil(std::string_view path) { return path.empty() ? "(nil)" : path; }

// Returns the new object's attributes, for the caller to add to.
template <typename Request>
SetattrMsg& FillNewEntry(const NewEntry& entry, int mode, Request& request) {
  entry.parent.CopyTo(request.mutable_parent());
  // Passed with its length, since a string_view need not end in a null character.
  request.set_name(entry.name.data(), entry.name.size());
  request.mutable_sattr()->set_mode(mode);
  return *request.mutable_sattr();
}

void SetToNow(FileTimeMsg* time) {
  uint32_t sec, husec;
  GetTime(&sec, &husec);
  time->set_sec(sec);
  time->set_husec(husec);
}

// Every try carries these times and the server stores them as they are. So an untouched entry that
// has them was made by an earlier try, whose reply was lost.
void StampCreate(SetattrMsg& sattr) {
  // The clock is read once and the atime copied from the mtime. IsOwnCreate compares both with the
  // sent mtime, so two separate readings could differ and hide our own entry.
  SetToNow(sattr.mutable_mtime());
  *sattr.mutable_atime() = sattr.mtime();
}

// True only for an entry that is still empty and has both times as sent. If 100 s and 5 husec were
// sent, an entry of size 0 with that mtime and atime is ours; one whose atime has moved to 101 s,
// or that holds a byte, is taken for another's.
bool IsOwnCreate(const AttrMsg& found, const SetattrMsg& sent) {
  const auto isStamp = [&](const FileTimeMsg& time) {
    return time.sec() == sent.mtime().sec() && time.husec() == sent.mtime().husec();
  };
  return found.size() == 0 && isStamp(found.mtime()) && isStamp(found.atime());
}

// Tests the three parts at once: their OR stays below 2^31 only if none has bit 31 or a higher one
// set. A `uniq` of 2147483648 fails whatever the other two are, while 0.0.0 passes.
bool IsValidFid(Fid fid) { return (fid.cid | fid.cinum | fid.uniq) < (1u << 31); }

void TraceCreate(const NewEntry& entry, std::string_view path) {
  VEKT_TRACE(Client, Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", entry.name,
             OrNil(path), VEKT_FID(entry.parent));
}

}  // namespace

int CreateOp::Fill(Request& request) const {
  TraceCreate(*this, options.path);
  // Only CreateKvStoreOp sends a key type; here a nonzero one is refused before the request is
  // filled.
  if (fattr->keytype != 0) return EINVAL;
  SetattrMsg& sattr = FillNewEntry(*this, fattr->mode, request);
  if (fattr->mask & ChunkSizeBit) sattr.set_chunksize(fattr->chunkSize);
  StampCreate(sattr);
  request.set_needrespattrs(true);
  // Asked for only when the caller gave somewhere to put it; Apply reports it through the same
  // pointer.
  if (options.nameSizeInBytes != nullptr) request.set_needcontainersize(true);
  return 0;
}

void CreateOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "CreateProc pfid: %llu.%llu.%llu File %s", VEKT_FID(parent), name);
}

int CreateOp::Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const {
  // Keeps the server's own answer, because OpenChild may rewrite `err`. An EEXIST that turns out
  // to be our own create becomes 0 there, yet `madeNow` stays false, and the entry's type then
  // decides whether it is cached.
  const bool madeNow = err == 0;
  const bool described = reply.has_child() && reply.has_postchildattr();
  if ((err == 0 || err == EEXIST) && described) err = OpenChild(err, reply, request, caches);
  // Also catches the EISDIR and ENFILE of OpenChild, so neither of those leaves a name or path in
  // the caches.
  if (err != 0 && err != EEXIST) {
    VEKT_TRACE(Client, Err, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(parent));
    return err;
  }
  if (!described) {
    VEKT_TRACE(Client, Err,
               "Create failed for file %s, No attributes returned in response. fid %llu.%llu.%llu",
               name, VEKT_FID(parent));
    // A new file without a description gives no inode to hand out, so success becomes EINVAL,
    // though its name can still be cached below. An undescribed EEXIST stays EEXIST.
    if (madeNow) err = EINVAL;
  }

  // A link that was cached as a plain entry would no longer be followed.
  const bool isPlain = madeNow || (described && !IsLink(reply.postchildattr().type()));
  if (reply.has_child() && isPlain) CacheChildInfo(reply.child(), request.creds().uid(), caches);
  // Runs for EEXIST as well as for success. The reply counts blocks of 8192 bytes, so 3 blocks are
  // reported as 24576.
  ReportContainerSize(reply, options.nameSizeInBytes);
  VEKT_TRACE(Client, Debug, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", name,
             OrNil(options.path), VEKT_FID(parent));
  return err;
}

int CreateOp::OpenChild(int err, const Reply& reply, const Request& request,
                        FileCaches& caches) const {
  const AttrMsg& attr = reply.postchildattr();
  // Checked before the inode is allocated, so a directory never reaches the caller as an open
  // file.
  if (attr.type() == FTDirectory) return EISDIR;
  *inode = caches.GetInodeTable().AllocateInode(reply.child(), attr, name);
  if (!*inode) return ENFILE;
  if (options.respFattr != nullptr) *options.respFattr = (*inode)->fattr();

  VEKT_TRACE(Client, Debug, "Create: File %s using chunkSize %llu", name, attr.chunksize());
  if (attr.chunksize() == 0) {
    VEKT_TRACE(Client, Debug, "Create: File %s, No fidmap for the file", name);
  }
  // Placed after the outputs are set: a caller that accepts an existing file gets its inode along
  // with EEXIST. Only our own create goes on to refresh the parent and return 0.
  if (err == EEXIST && !IsOwnCreate(attr, request.sattr())) return EEXIST;
  RefreshParent(caches, parent, reply);
  return 0;
}

void CreateOp::CacheChildInfo(Fid child, uint32_t callerUid, FileCaches& caches) const {
  if (IsValidFid(child)) {
    // The name is stored against `asked.names` alone, while the path entry below takes the whole
    // of `asked`.
    caches.UpdateDirentCache(parent, name, child, NO_LNK, callerUid, asked.names);
  } else {
    VEKT_TRACE(Client, Err, "INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
               VEKT_FID(child), name, OrNil(options.path));
  }
  if (!options.path.empty()) caches.CreateFidCacheEntry(options.path, child, callerUid, asked);
}

int CreateDeviceOp::Fill(Request& request) const {
  TraceCreate(*this, path);
  // Both checks come before the stamp and the device fields, so a refused request is left
  // unfilled.
  if (fattr->keytype != 0 || !FileSubType_IsValid(fattr->filesubType)) return EINVAL;
  StampCreate(FillNewEntry(*this, fattr->mode, request));
  request.set_subtype(fattr->filesubType);
  request.set_majornumber(static_cast<int32_t>(fattr->major));
  request.set_minornumber(static_cast<int32_t>(fattr->minor));
  request.set_needrespattrs(true);
  return 0;
}

void CreateDeviceOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "CreateDevProc major %u, minor %u pfid %llu.%llu.%llu file %s", fattr->major,
                  fattr->minor, VEKT_FID(parent), name);
}

int CreateDeviceOp::Apply(int err, const Reply& reply, const Request& request,
                          FileCaches& caches) const {
  // As for a file, an entry with our stamp is the work of an earlier try. The status must change
  // first, since the steps below run only on 0.
  if (err == EEXIST && IsOwnCreate(reply.postchildattr(), request.sattr())) err = 0;
  if (err == 0) RefreshParent(caches, parent, reply);
  // The object exists without being named in the reply. That fails only a caller that wants
  // attributes; the parent has been refreshed by then.
  if (err == 0 && !reply.has_child() && respFattr != nullptr) err = EINVAL;
  if (err != 0) {
    VEKT_TRACE(Client, Err, "CreateDevice failed for file %s, error %s(%lld) fid %llu.%llu.%llu",
               name, STRERROR(err), err, VEKT_FID(parent));
    return err;
  }

  if (reply.has_child()) {
    const Fid child = reply.child();
    if (!IsValidFid(child)) {
      VEKT_TRACE(
          Client, Err,
          "CreateDevice INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
          VEKT_FID(child), name, OrNil(path));
    }
    if (reply.has_postchildattr()) {
      caches.GetInodeTable().CacheThisInode(child, reply.postchildattr());
      ReportAttributes(child, reply.postchildattr(), respFattr);
    }
    // Set outside the attribute check, so the caller learns the fid even from a reply that has no
    // attributes.
    if (respFattr != nullptr) respFattr->fid = child;
    if (!path.empty()) caches.CreateFidCacheEntry(path, child, request.creds().uid(), asked);
  }
  VEKT_TRACE(Client, Debug, "<CreateDevice: File %s, ppath %s, pfid %llu.%llu.%llu", name,
             OrNil(path), VEKT_FID(parent));
  return 0;
}

int CreateKvStoreOp::Fill(Request& request) const {
  if (!FSKeyType_IsValid(fattr->keytype)) return EINVAL;
  SetattrMsg& sattr = FillNewEntry(*this, fattr->mode, request);
  // InvalidKey is not refused; the key type is just left out of the request.
  if (fattr->keytype != InvalidKey) sattr.set_keytype(static_cast<FSKeyType>(fattr->keytype));
  // Only the mtime is stamped, and Apply does not compare it, so an EEXIST here is passed on as it
  // is.
  SetToNow(sattr.mutable_mtime());
  VEKT_TRACE(Client, Debug, "sec = %llu husec = %llu", sattr.mtime().sec(), sattr.mtime().husec());
  return 0;
}

void CreateKvStoreOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "CreateKvstoreProc pfid %llu.%llu.%llu file %s", VEKT_FID(parent), name);
}

int CreateKvStoreOp::Apply(int err, const Reply& reply, const Request& request,
                           FileCaches& caches) const {
  VEKT_TRACE(Client, Debug, "CreateKvstore: File %s, resp status %lld", name, err);
  // Without a child there is nothing to return, so success becomes EINVAL while a real error is
  // kept. With one, `*child` is filled even when `err` is not 0, so an EEXIST can come with the
  // existing fid.
  if (!reply.has_child()) return err == 0 ? EINVAL : err;
  *child = reply.child();
  // The reply has no attributes, so an entry that was there already may be a link.
  if (err == 0) {
    caches.UpdateDirentCache(parent, name, *child, NO_LNK, request.creds().uid(), asked.names);
  }
  VEKT_TRACE(Client, Debug, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", name,
             VEKT_FID(*child));
  return err;
}

Proc MkdirOp::Procedure(const ServerFeatures& features) const {
  // The bucket procedure takes precedence over the choice that the server's features decide.
  if (options.isBucketDir) return VEKT_FS_PROC(S3CreateBucketDirProc);
  return features.useSUProc() ? VEKT_FS_PROC(MkdirSUProc) : VEKT_FS_PROC(MkdirProc);
}

void MkdirOp::Fill(Request& request) const {
  SetattrMsg& sattr = FillNewEntry(*this, options.mode, request);
  if (options.mask & CompressBit) sattr.set_cancompress(options.compress);
  if (options.mask & ChunkSizeBit) sattr.set_chunksize(options.chunkSize);
  request.set_needrespattrs(true);
  if (options.nameSizeInBytes != nullptr) request.set_needcontainersize(true);
}

void MkdirOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "%s compress %d chunksize %lu DirName %s ",
                  options.isBucketDir ? "S3CreateBucketDirProc" : "Mkdir(SU)Proc", options.compress,
                  options.chunkSize, name);
}

// Success stores the child and caches its name. EEXIST keeps its status but may still give
// `*childFid`: a FUSE client gets whatever has the name, links included, while others get it only
// for a directory. For them a link is left to LinkToFollow, and a plain file leaves `*childFid`
// unchanged.
int MkdirOp::Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const {
  if (err == 0) {
    RefreshParent(caches, parent, reply);
    if (!reply.has_child()) {
      VEKT_TRACE(Client, Err,
                 "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response", name,
                 VEKT_FID(parent));
      return EINVAL;
    }
    *childFid = reply.child();
    caches.UpdateDirentCache(parent, name, *childFid, NO_LNK, request.creds().uid(), asked.names);
  } else if (err == EEXIST && isFuseClient) {
    if (reply.has_child()) *childFid = reply.child();
  } else if (err == EEXIST) {
    if (!reply.has_child() || !reply.has_postchildattr()) {
      VEKT_TRACE(Client, Err,
                 "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response",
                 name, VEKT_FID(parent));
      return EINVAL;
    }
    if (reply.postchildattr().type() == FTDirectory) *childFid = reply.child();
  }
  return err;
}

// A directory of that name: a link or a file may be anyone's.
bool MkdirOp::EchoesSuccess(int status, const Reply& reply) const {
  return status == EEXIST && reply.has_child() && reply.has_postchildattr() &&
         reply.postchildattr().type() == FTDirectory;
}

FileType MkdirOp::LinkToFollow(int err, const Reply& reply) const {
  const FileType type = reply.postchildattr().type();
  // A link matters only when it blocked the mkdir, and a FUSE client already has the link's own
  // fid from Apply.
  if (err != EEXIST || isFuseClient || !IsLink(type)) return FTInval;
  VEKT_TRACE(Client, Debug, "Mkdir: %s encountered for %s",
             type == FTSymlink ? "symlink" : "vol link", name);
  return type;
}

int MkdirOp::Conclude(int err, const Reply& reply) const {
  ReportContainerSize(reply, options.nameSizeInBytes);
  VEKT_TRACE(Client, Debug, "Mkdir: Dir %s, resp status %lld", name, err);
  // EEXIST goes on past this point, so the attributes of an existing entry are reported too. The
  // container size above is reported whatever the status.
  if (err != 0 && err != EEXIST) return err;
  if (reply.has_postchildattr()) ReportAttributes(reply.child(), reply.postchildattr(), childAttr);
  VEKT_TRACE(Client, Debug, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name, VEKT_FID(*childFid));
  return err;
}

void SymlinkOp::Fill(Request& request) const {
  // A symlink's own mode plays no part in access checks on Linux, so callers are given no choice
  // of it.
  FillNewEntry(*this, 0777, request);
  request.set_symname(target.data(), target.size());
  if (childAttrs != nullptr) request.set_needrespattrs(true);
}

void SymlinkOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "SymlinkProc %llu.%llu.%llu Target = %s, File = %s", VEKT_FID(parent), target,
                  name);
}

int SymlinkOp::Apply(int err, const Reply& reply, FileCaches& caches) const {
  VEKT_TRACE(Client, Debug, "createSymlink: Target = %s, File = %s, Err = %lld", target, name, err);
  if (err != 0) return err;
  RefreshParent(caches, parent, reply);
  // The link has been made, so a missing child is an error only if the caller asked for its fid or
  // attributes. The parent is refreshed first and keeps its new attributes either way.
  if (!reply.has_child()) return childFid != nullptr || childAttrs != nullptr ? EINVAL : 0;

  const Fid child = reply.child();
  if (childFid != nullptr) *childFid = child;
  if (reply.has_postchildattr()) ReportAttributes(child, reply.postchildattr(), childAttrs);
  VEKT_TRACE(Client, Debug, "createSymlink: resp fid %llu cnum %lld fid %llu.%llu.%llu", child.cid,
             child.cinum, VEKT_FID(parent));
  return 0;
}

}  // namespace vekt::fs
