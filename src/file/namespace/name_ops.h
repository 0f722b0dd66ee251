// The requests that add, move or remove a name of an existing object.
//
// After a lost reply the resend of a removal finds no entry; that ENOENT is taken as the success of
// the lost try (see call.h). A rename's ENOENT is, only once its caller has seen the new name. A
// hard link's EEXIST may be anyone's name, and stays an error.
#pragma once

#include <cerrno>
#include <string_view>

#include "cluster/call/call.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// The entry that a removal takes away. Whatever the outcome, the dirent cache forgets it.
struct RemovedEntry {
  static constexpr Access kAccess = Access::kUpdate;

  Fid parent;
  std::string_view name;
  CallUser user = {};

  Fid Target() const { return parent; }
  CallUser User() const { return user; }
  template <typename Request>
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    request.set_name(name.data(), name.size());
  }
  template <typename Reply>
  bool EchoesSuccess(int status, const Reply&) const {
    return status == ENOENT;
  }
};

// The inode table runs this for a file's last release, so it must never use that table.
struct UnlinkOp : RemovedEntry {
  using Request = UnlinkRequest;
  using Reply = UnlinkResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(UnlinkProc);

  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, FileCaches& caches) const;
};

struct RmdirOp : RemovedEntry {
  using Request = RmdirRequest;
  using Reply = RmdirResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(RmdirProc);

  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, FileCaches& caches) const;
};

struct RenameOp {
  using Request = RenameRequest;
  using Reply = RenameResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(RenameProc);

  Fid srcParent;
  Fid dstParent;
  std::string_view src;
  std::string_view dst;
  CallUser user = {};
  // Set by the caller after an ENOENT that may echo a lost try: `dst` names an entry now.
  bool dstFound = false;

  Fid Target() const { return dstParent; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  bool EchoesSuccess(int status, const Reply&) const { return status == ENOENT && dstFound; }
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, FileCaches& caches) const;

  // After a rename on a FUSE client the driver looks `dst` up in `dstParent`, its last component
  // unfollowed, so that an open inode can follow its file. The rename stands whatever that found.
  void NoteMoved(int lookupErr, Fid moved, FileCaches& caches) const;
};

struct HardLinkOp {
  using Request = HardLinkRequest;
  using Reply = HardLinkResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = {kFileServerProgram, FSProg::HardLinkProc, "HardlinkProc"};

  Fid source;
  Fid directory;
  std::string_view name;
  VekClntFileAttr* attrs = nullptr;
  CallUser user = {};

  Fid Target() const { return directory; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, FileCaches& caches) const;
};

}  // namespace vekt::fs
