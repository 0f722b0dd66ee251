// The two requests that fill the chunk-fid map. Their inode stays held until Apply has run.
#pragma once

#include <cstdint>
#include <span>

#include "cluster/call/call.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class CidCache;
class ClientCore;
class Inode;

struct FetchFidsOp {
  using Request = GetFidMapRequest;
  using Reply = GetFidMapResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetFidMapProc);

  const Inode* inode;  // Null for a file known only by `primary`.
  uint64_t chunkIndex;
  std::span<Fid>* fids;  // As many as are wanted; cut to those that the file has.
  const CredentialsMsg* creds = nullptr;
  Fid primary = {};
  bool* eof = nullptr;  // Receives the server's end of the map, when it says.

  Fid Target() const;
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, CidCache& containers) const;
};

struct AllocateFidOp {
  using Request = AllocateFidRequest;
  using Reply = AllocateFidResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(AllocateFidProc);

  const ClientCore* core;
  const Inode* inode;
  uint64_t chunkIndex;
  Fid* newFid;
  const CredentialsMsg* creds = nullptr;

  Fid Target() const;
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply, CidCache& containers) const;
};

// Makes the file `chunk`, which exists already, the chunk `chunkIndex` of the file `primary`: no
// data moves. Same messages as AllocateFidOp; the server checks the chunk sizes and the owner.
struct ImportFileChunkOp {
  using Request = AllocateFidRequest;
  using Reply = AllocateFidResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(ImportFileChunkProc);

  Fid primary;
  Fid chunk;
  uint64_t chunkIndex;
  const CredentialsMsg* creds = nullptr;

  Fid Target() const { return primary; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply) const;
};

}  // namespace vekt::fs
