// The requests that make a new object under a name.
#pragma once

#include <cstdint>
#include <string_view>

#include "cluster/call/call.h"
#include "file/namespace/entry_options.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// What they have in common. The object belongs to the user that the request is for.
//
// Those that store the new name or path (all but SymlinkOp) store it only if nothing was forgotten
// since `asked`, which the driver reads before it first sends the request: the reply may come after
// that of an unlink or a rename of the name by another thread, whose forget it would undo.
struct NewEntry {
  static constexpr Access kAccess = Access::kUpdate;

  Fid parent;
  std::string_view name;
  CallUser user = {};
  FileCaches::Forgets asked = {};

  Fid Target() const { return parent; }
  CallUser User() const { return user; }
  template <typename Request>
  SetattrMsg* Owner(Request& request) const {
    return request.mutable_sattr();
  }
};

// A regular file. EEXIST also comes with an inode, unless the reply did not describe the entry.
struct CreateOp : NewEntry {
  using Request = CreateRequest;
  using Reply = CreateResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(CreateProc);

  const VekClntFileAttr* fattr = nullptr;
  InodeRef* inode = nullptr;
  CreateOptions options = {};

  int Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const;

 private:
  int OpenChild(int err, const Reply& reply, const Request& request, FileCaches& caches) const;
  void CacheChildInfo(Fid child, uint32_t callerUid, FileCaches& caches) const;
};

struct CreateDeviceOp : NewEntry {
  using Request = CreateDevRequest;
  using Reply = CreateDevResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(CreateDevProc);

  const VekClntFileAttr* fattr = nullptr;
  std::string_view path = {};
  VekClntFileAttr* respFattr = nullptr;

  int Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const;
};

struct CreateKvStoreOp : NewEntry {
  using Request = CreateKvstoreRequest;
  using Reply = CreateKvstoreResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(CreateKvstoreProc);

  const VekClntFileAttr* fattr = nullptr;
  Fid* child = nullptr;

  int Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const;
};

// After Apply the driver follows the link that LinkToFollow names, if any, into `childFid`, and
// passes the outcome through Conclude.
struct MkdirOp : NewEntry {
  using Request = MkdirRequest;
  using Reply = MkdirResponse;

  MkdirOptions options = {};
  bool isFuseClient = false;  // Its kernel follows links itself.
  Fid* childFid = nullptr;
  VekClntFileAttr* childAttr = nullptr;

  Proc Procedure(const ServerFeatures& features) const;
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, const Request& request, FileCaches& caches) const;
  FileType LinkToFollow(int err, const Reply& reply) const;  // FTInval: none.
  int Conclude(int err, const Reply& reply) const;
  bool EchoesSuccess(int status, const Reply& reply) const;
};

struct SymlinkOp : NewEntry {
  using Request = SymlinkRequest;
  using Reply = SymlinkResponse;
  static constexpr Proc kProc = VEKT_FS_PROC(SymlinkProc);

  std::string_view target;
  Fid* childFid = nullptr;
  VekClntFileAttr* childAttrs = nullptr;

  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, FileCaches& caches) const;
};

}  // namespace vekt::fs
