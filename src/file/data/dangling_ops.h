// The requests about files without a name.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>

#include "cluster/call/call.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

struct CreateDanglingOp {
  using Request = CreateDanglingWithTimeoutRequest;
  using Reply = CreateDanglingWithTimeoutResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(CreateDanglingWithTimeoutProc);
  static constexpr uint32_t kDeleteAfterSeconds = 7200;

  uint32_t cid;
  std::optional<Fid> parent;
  FileSubType subtype;
  uint64_t chunkSize;
  bool compress;
  const CredentialsMsg* creds;  // Also the owner.
  Fid* created;
  // What an embedding server chooses besides: a filelet, the compressor of a compressed file, the
  // chunk the file is to become; and where the reply's snapshot id goes.
  FileType type = FTRegular;
  FileCompressionType compressor = FCT_LZ4;
  std::optional<uint64_t> chunkIndex = {};
  uint64_t* snapId = nullptr;

  Fid Target() const { return Fid::OfContainer(cid); }
  CallUser User() const { return CallUser::Given(creds); }
  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply) const;
};

struct CreateConfirmOp {
  using Request = CreateConfirmRequest;
  using Reply = CreateConfirmResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(CreateConfirmProc);

  Fid child;
  const CredentialsMsg* creds = nullptr;

  Fid Target() const { return child; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const;
};

struct DeleteDanglingOp {
  using Request = DeleteDanglingRequest;
  using Reply = DeleteDanglingResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(DeleteDanglingProc);

  Fid child;
  uint64_t minSnapId;
  const CredentialsMsg* creds = nullptr;

  Fid Target() const { return child; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  // A resend after a try that got no answer finds the file gone if that try deleted it.
  bool EchoesSuccess(int status, const Reply&) const {
    return status == ESTALE || status == ENOENT;
  }
  void Apply(int err, const Reply& reply) const;
};

}  // namespace vekt::fs
