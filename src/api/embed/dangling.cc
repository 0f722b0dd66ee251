// Files without a name: made with a self-destruct order, and dropped before it comes due.
#include <cerrno>
#include <optional>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "client/vek_client.h"
#include "cluster/call/fsrv_comms.h"
#include "file/data/dangling_ops.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

constexpr bool InRange(int value, int low, int high) { return value >= low && value <= high; }

Async CreateDanglingOpRun(VekClient* client, CreateDanglingOp op, Fid* retfid,
                          uint64_t* retSnapId) {
  Fid created;
  uint64_t snapId = 0;
  op.created = &created;
  op.snapId = &snapId;
  // The file's owner is the identity that the request carries.
  CredentialsMsg creds;
  if (const int err = client->AddCredentials(&creds); err != 0) {
    VEKT_TRACE(Client, Err, "AddCreds error %s(%lld) fid %ld.0.0 ftype %d fsubtype %d",
               STRERROR(err), err, op.cid, static_cast<int>(op.type), static_cast<int>(op.subtype));
    co_return err;
  }
  op.creds = &creds;
  if (op.parent) {
    VEKT_TRACE(Client, Debug, "CreateDanglingWT parentFid %u.%u.%u %d %p", VEKT_FID(*op.parent),
               static_cast<int>(op.type), static_cast<const void*>(&op));
  }
  const int err = co_await FsrvComms::RunOnFileQueue(*client, op);
  const Fid parent = op.parent.value_or(Fid());
  if (err != 0) {
    VEKT_TRACE(Client, Err, "CreateDanglingWT failed with error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(parent));
    co_return err;
  }
  VEKT_TRACE(Client, Debug,
             "CreateDanglingWT Success retFid %u.%u.%u parent %u.%u.%u chunkIdx  %d chunkSize %lu "
             "ftype %d",
             VEKT_FID(created), VEKT_FID(parent), op.chunkIndex.value_or(0), op.chunkSize,
             static_cast<int>(op.type));
  *retfid = created;
  *retSnapId = snapId;
  co_return 0;
}

Async DeleteDanglingRun(VekClient* client, Fid fid, uint64_t minSnapId) {
  const int err = co_await FsrvComms::RunOnFileQueue(*client, DeleteDanglingOp{fid, minSnapId});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "DeleteDangling failed with error %s(%lld) for FID %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(fid));
  } else {
    VEKT_TRACE(Client, Debug, "DeleteDangling: Success for fid %llu.%llu.%llu", VEKT_FID(fid));
  }
  co_return err;
}

}  // namespace

void CreateDanglingFid(uint64_t fs, uint32_t cid, Fid* parent, int ftype, int fsubtype,
                       int compressType, int64_t chunkIdx, int64_t chunkSize, Fid* retfid,
                       uint64_t* retSnapId, CallbackFunc* cb, void* cbArg) {
  if (cb == nullptr || retfid == nullptr || retSnapId == nullptr || !InRange(ftype, 1, 13) ||
      !InRange(fsubtype, 1, 10) || !InRange(compressType, 2, 31)) {
    return Refuse("CreateDanglingFid", EINVAL, cb, cbArg);
  }
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("CreateDanglingFid", err, cb, cbArg);
  }
  *retfid = Fid();
  if (ftype != FTRegular && ftype != FTFilelet) {
    VEKT_TRACE(Client, Debug, "Failing CreateDanglingWT parentFid %u.%u.%u fileType %d EINVAL",
               VEKT_FID(parent != nullptr ? *parent : Fid()), ftype);
    return cb(cbArg, EINVAL);
  }
  std::optional<Fid> under;
  if (parent != nullptr && parent->cid != 0) under = *parent;
  const bool compress = compressType != FCT_OFF;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    CreateDanglingOp op{.cid = cid,
                        .parent = under,
                        .subtype = static_cast<FileSubType>(fsubtype),
                        .chunkSize = static_cast<uint64_t>(chunkSize),
                        .compress = compress,
                        .creds = nullptr,
                        .created = nullptr,
                        .type = static_cast<FileType>(ftype),
                        .compressor = static_cast<FileCompressionType>(compressType),
                        .chunkIndex = static_cast<uint64_t>(chunkIdx)};
    Start(CreateDanglingOpRun(client, op, retfid, retSnapId), cb, cbArg, WAPool::kCreateFid);
  });
}

void DeleteDangling(uint64_t fs, Fid* fid, uint64_t minSnapId, CallbackFunc* cb, void* cbArg) {
  if (cb == nullptr || fid == nullptr) return Refuse("DeleteDangling", EINVAL, cb, cbArg);
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("DeleteDangling", err, cb, cbArg);
  }
  VEKT_TRACE(Client, Debug, "DoDeleteDangling fid %llu.%llu.%llu minSnapId %lu", VEKT_FID(*fid),
             minSnapId);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(DeleteDanglingRun(client, *fid, minSnapId), cb, cbArg, WAPool::kDeleteFid);
  });
}

}  // namespace vekt::fs
