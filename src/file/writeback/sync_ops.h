// The requests that make one fid's data durable.
#pragma once

#include "cluster/call/call.h"
#include "file/writeback/sync_options.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class InodeTab;

struct SyncFileOp {
  using Request = SyncFileRequest;
  using Reply = SyncFileResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(SyncFileProc);

  Fid fid;

  Fid Target() const { return fid; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const;
};

struct SyncAndConfirmOp {
  using Request = SyncFileAndConfirmRequest;
  using Reply = SyncFileAndConfirmResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(SyncFileAndConfirmProc);

  Fid fid;
  const SyncOptions* options;  // Null for a chunk, whose request is bare.
  const CredentialsMsg* creds = nullptr;
  // Asks for the fid's own attributes and receives them, leaving the inode table as it is: a
  // chunk's, or a primary fid's that answers for its own share.
  AttrMsg* chunkAttr = nullptr;

  Fid Target() const { return fid; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply, InodeTab& inodes) const;
};

}  // namespace vekt::fs
