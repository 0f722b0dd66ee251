/*
 * Fills the getattr and readlink requests and turns their replies into results. A getattr may be
 * answered from the inode cache; if not, AnswerFromCache notes the time before the request is
 * sent, and StoreInCache later hands that time over with the attributes. A readlink goes through
 * no cache here.
 */
#include "file/path/path_ops.h"

#include <utility>

#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"

namespace vekt::fs {

void GetattrOp::Fill(Request& request) const {
  VEKT_TRACE(Client, Debug, "<DoGetAttr: fid %llu.%llu.%llu", VEKT_FID(fid));
  fid.CopyTo(request.mutable_node());
  if (g_settings.isNfs4Client) request.set_fromnfs(true);
}

void GetattrOp::Apply(int err, const Reply& reply) const {
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "mtime = %llu", reply.attr().mtime().sec());
    GetAttrFromMsg(reply.attr(), fattr);
    fattr->fid = fid;
    // A fid asked for with uniq 0 takes the real one from the reply. StoreInCache therefore goes
    // by fattr->fid rather than by `fid`.
    if (fid.uniq == 0) fattr->fid.uniq = reply.attr().childuniq();
  }
  VEKT_TRACE(Client, Debug, "<Exit DoGetAttr: fid %llu.%llu.%llu err %d", VEKT_FID(fid), err);
}

bool GetattrOp::ReadCache(InodeTab& inodes, bool isFuse) const {
  if (!options.fileAttrsFromServer) return inodes.FillFattrFromInodeCache(fid, fattr, isFuse);
  // Of cached attributes only a table's will do here. They are read into a copy, so that `*fattr`
  // is untouched when they are refused.
  VekClntFileAttr cached;
  if (!inodes.FillFattrFromInodeCache(fid, &cached, isFuse) || !cached.isTable()) return false;
  *fattr = std::move(cached);
  return true;
}

bool GetattrOp::AnswerFromCache(InodeTab& inodes, bool isFuse) {
  VEKT_TRACE(Client, Debug, ">Getattr: fid %llu.%llu.%llu", VEKT_FID(fid));
  if (options.skipCacheRead || !ReadCache(inodes, isFuse)) {
    // Taken before the request goes out, so that the attributes count as being as old as the
    // question, not as the answer.
    asked = inodes.BeginQuery();
    return false;
  }
  VEKT_TRACE(Client, Debug, ">Getattr: attributes filled from cache");
  return true;
}

void GetattrOp::StoreInCache(InodeTab& inodes) const {
  inodes.CacheThisInode(fattr->fid, *fattr,
                        {.touch = true, .inodeCreated = options.inodeCreated, .asked = asked});
}

void ReadlinkOp::Fill(Request& request) const {
  link.CopyTo(request.mutable_node());
  request.set_needrespattrs(true);
}

int ReadlinkOp::Apply(int err, const Reply& reply) const {
  // Made an error before the next line, so that such a reply asks for no access time update
  // either.
  if (err == 0 && !reply.has_symname()) err = EINVAL;
  *atimeUpdateNeeded = err == 0 && reply.attr().atimeupdateneeded();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err),
               err, VEKT_FID(link));
    return err;
  }
  VEKT_TRACE(Client, Debug, "Readlink: resp status %lld for fid %llu.%llu.%llu", reply.status(),
             VEKT_FID(link));
  // Ends the target at its first NUL: "a/b", a NUL and "x" give "a/b". Without one, find returns
  // npos and the whole name is taken.
  target->assign(reply.symname(), 0, reply.symname().find('\0'));
  VEKT_TRACE(Client, Debug, "Readlink: resp target %s", *target);
  return 0;
}

}  // namespace vekt::fs
