/*
 * Turns each request to make, link, remove or rename a directory entry into an op and runs it
 * through the client core's call layer, handing over the file caches to finish it with. Mkdir and
 * Rename need more lookups around the reply, so they drive the call by hand: Prepare, then Send,
 * then Finish. The class holds nothing but references to the core, the caches, the attribute
 * reader and the path resolver, which must outlive it.
 */
#include "file/namespace/entries.h"

#include "cluster/client_core.h"
#include "cluster/containers/volume_roots.h"
#include "file/namespace/create_ops.h"
#include "file/namespace/name_ops.h"
#include "file/path/attr_reader.h"
#include "file/path/path_resolver.h"

namespace vekt::fs {
namespace {

// What a create's reply tells is held to the caches' forgets as they are before it is sent, or as
// they were when its caller began to look for the parent.
NewEntry Under(Fid parent, std::string_view name, const FileCaches& caches,
               const std::optional<CacheForgets>& asked = {}) {
  // The forgets are read while the op is being built, so before Run can send it. An `asked` from
  // the caller wins because it also covers what was forgotten between the parent's lookup and this
  // call.
  return {.parent = parent, .name = name, .asked = asked.value_or(caches.forgets())};
}

}  // namespace

int Entries::Create(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                    InodeRef* inode, const CreateOptions& options) {
  *inode = {};
  // The inode was emptied first, so a failure that sets nothing does not leave the caller with the
  // inode of an earlier file.
  return core_.calls().Run(
      CreateOp{Under(parent, file, caches_, options.asked), &fattr, inode, options}, caches_);
}

int Entries::CreateDevice(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                          std::string_view path, VekClntFileAttr* respFattr,
                          const std::optional<CacheForgets>& asked) {
  return core_.calls().Run(
      CreateDeviceOp{Under(parent, file, caches_, asked), &fattr, path, respFattr}, caches_);
}

int Entries::CreateKvStore(Fid parent, std::string_view file, const VekClntFileAttr& fattr,
                           Fid* child) {
  return core_.calls().Run(CreateKvStoreOp{Under(parent, file, caches_), &fattr, child}, caches_);
}

int Entries::Mkdir(Fid parentFid, std::string_view name, const MkdirOptions& options, Fid* childFid,
                   VekClntFileAttr* childAttr) {
  TypedCall call(
      MkdirOp{Under(parentFid, name, caches_), options, core_.isFuseClient(), childFid, childAttr});
  if (const int err = core_.calls().Prepare(call)) return err;
  int err = call.Finish(core_.calls().Send(call), caches_);

  // Any other value leaves `err` as Finish gave it. For a link, the result of following it
  // replaces `err`, so a name taken by a link to a reachable directory can end without EEXIST.
  const FileType link = call.op.LinkToFollow(err, call.reply);
  if (link == FTSymlink) {
    err = paths_.LookupFid(name, childFid, {.startFid = parentFid, .trailpath = options.trailpath});
  } else if (link == FTVolLink) {
    const AttrMsg& attr = call.reply.postchildattr();
    // The null keeps the volume root's attributes out of `childAttr`, which describes the link
    // itself.
    err = attrs_.GetVolumeRootFidAndAttr({attr.volname(), attr.vollinkattr().type(), &attr},
                                         childFid, nullptr);
  }
  return call.op.Conclude(err, call.reply);
}

int Entries::Link(Fid srcFid, Fid dstDirFid, std::string_view linkName, VekClntFileAttr* attrs) {
  return core_.calls().Run(HardLinkOp{srcFid, dstDirFid, linkName, attrs}, caches_);
}

int Entries::createSymlink(Fid parentFid, std::string_view target, std::string_view fname,
                           Fid* childFid, VekClntFileAttr* childAttrs) {
  return core_.calls().Run(SymlinkOp{{parentFid, fname}, target, childFid, childAttrs}, caches_);
}

int Entries::Unlink(Fid parentFid, std::string_view name) {
  return core_.calls().Run(UnlinkOp{{parentFid, name}}, caches_);
}

int Entries::Rmdir(Fid parentFid, std::string_view name) {
  VEKT_TRACE(Client, Debug, "removing dir %s", name);
  return core_.calls().Run(RmdirOp{{parentFid, name}}, caches_);
}

int Entries::Rename(Fid srcParentFid, Fid dstParentFid, std::string_view src,
                    std::string_view dst) {
  TypedCall call(RenameOp{srcParentFid, dstParentFid, src, dst});
  if (const int err = core_.calls().Prepare(call)) return err;
  const CallResult result = core_.calls().Send(call);
  Fid moved;
  // ENOENT on a first and only try is a plain failure. After a possible repeat, the destination is
  // looked up without the cache, which could answer from before the move, and without following a
  // link, as the entry itself was moved.
  if (result.maybeRepeated && result.err == ENOENT) {
    // The source may be gone because a try that got no answer moved it.
    call.op.dstFound =
        paths_.LookupFid(dst, &moved,
                         {.startFid = dstParentFid, .resolveLast = false, .skipCache = true}) == 0;
  }
  // Finish comes after the lookup because the op must have `dstFound` by the time it judges the
  // result.
  const int err = call.Finish(result, caches_);
  if (err != 0 || !core_.isFuseClient()) return err;

  // The rename is already done, so a failed lookup goes to NoteMoved and does not change the
  // return value.
  call.op.NoteMoved(paths_.LookupFid(dst, &moved, {.startFid = dstParentFid, .resolveLast = false}),
                    moved, caches_);
  return 0;
}

}  // namespace vekt::fs
