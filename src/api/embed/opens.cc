// Opening files by path or by fid, and closing them.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "api/embed/prologue.h"
#include "api/embed/stream_identity.h"
#include "client/paths/open_create.h"
#include "client/vek_client.h"
#include "cluster/identity/access_checks.h"
#include "dispatch/work_area/corra_timer.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"

namespace vekt::fs {
namespace {

// The flag bit of this interface that asks for execute access.
constexpr int kExecuteFlag = 0x20;

uint64_t HandleOf(InodePlus* stream) { return EmbedHandles::AddStream(stream); }

int OpenByPath(VekClient* client, const std::string& given, int flags, mode_t mode, uint64_t* fh) {
  int err = 0;
  const char* path = given.c_str();
  if (client == nullptr) {
    client = GetClientFromPath(path, &path, /*isCorra=*/true, &err);
    if (client == nullptr) return err;
  }
  if ((flags & O_CREAT) != 0) {
    const CreateArgs args{.mask = 0, .mode = static_cast<int>(mode), .overwrite = false};
    // Only the open below hands out a stream; this one closes as it goes.
    (void)create(client, path, args, &err);
    if (err == EEXIST && (flags & O_EXCL) != 0) return EEXIST;
    if (err != 0 && err != EEXIST) return err;
  }
  std::unique_ptr<InodePlus> stream =
      open(client, getFileTypeFromFlags(flags & O_ACCMODE), path, &err);
  if (stream == nullptr) return err != 0 ? err : EIO;
  *fh = HandleOf(stream.release());
  return 0;
}

Async OpenOp(VekClient* client, std::string path, int flags, mode_t mode, uint64_t* fh) {
  co_return co_await EndOnExecutor([&] { return OpenByPath(client, path, flags, mode, fh); });
}

Async CloseOp(uint64_t fh, InodePlus* stream) {
  bool ran = false;
  const int err = co_await EndOnExecutor([&] {
    ran = true;
    // Every use of the handle has ended; this waits for what the stream itself still runs.
    const int closed = stream->closeFile(/*flush=*/true);
    delete stream;
    return closed;
  });
  // Without an executor the handle stays open, so that a later close can end it.
  if (!ran) EmbedHandles::RestoreStream(fh, stream);
  co_return err;
}

std::string FidText(const Fid& fid) {
  return std::to_string(fid.cid) + "." + std::to_string(fid.cinum) + "." + std::to_string(fid.uniq);
}

uint32_t RequestedAccess(int flags) {
  if ((flags & O_RDWR) != 0) return kAccessRead | kAccessWrite;
  if ((flags & (O_WRONLY | O_APPEND)) != 0) return kAccessWrite;
  if ((flags & kExecuteFlag) != 0) return kAccessExecute;
  return kAccessRead;
}

// An object of the object store is the server's own to guard.
bool IsStoreObject(const VekClntFileAttr& attr) {
  return g_isCorra.load() && (attr.fileType == FTRegular || attr.fileType == FTFilelet) &&
         attr.filesubType == FSTRegS3Object;
}

Async OpenFidOp(VekClient* client, Fid fid, int flags, uint64_t* fh, std::optional<Creds> creds) {
  VEKT_TRACE(Client, Debug, ">Open: file %llu.%llu.%llu", VEKT_FID(fid));
  auto identity = std::make_unique<EmbedStreamIdentity>();
  if (creds) {
    CredentialsMsg message;
    CreateCredentials(*creds, message);
    identity->set_creds(message);
  }
  const CredentialsMsg* const given = identity->creds();
  co_await OnQueue(fid);
  InodeRef inode;
  int err = co_await client->OpenAsync(fid, &inode, /*failIfNotRegular=*/false, given);
  co_await OnQueue(fid);
  if (err < 0) err = -err;
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "GetAttr failed error %s(%lld) when trying to open file %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(fid));
    co_return err;
  }
  const VekClntFileAttr attr = inode->fattr();
  if ((flags & O_CREAT) == 0 && !IsStoreObject(attr)) {
    const uint32_t requested = RequestedAccess(flags);
    uint32_t granted = 0;
    err = co_await client->GetUserPermissionAsync(fid, requested, &granted, given);
    co_await OnQueue(fid);
    if (err == 0 && (granted & requested) != requested) err = EACCES;
    if (err != 0) {
      (void)co_await client->ReleaseInodeAsync(std::move(inode), given);
      co_await OnQueue(fid);
      co_return err;
    }
  }
  if (attr.fileType == FTFilelet) inode->openedWithFileletFid = true;
  // A file opened by fid is named by its fid in traces.
  inode->set_name(FidText(fid));
  auto stream = std::make_unique<InodePlus>(
      *client, std::move(inode), StreamOptions{.type = READ_WRITE_STREAM, .creds = given});
  stream->set_attachment(std::move(identity));
  VEKT_TRACE(Client, Debug, "<Open: File %llu.%llu.%llu, chunksize %llu, allocated inode %p",
             VEKT_FID(fid), attr.chunkSize, &stream->inode());
  *fh = HandleOf(stream.release());
  co_return 0;
}

}  // namespace

void Open(uint64_t fs, const char* path, int flags, mode_t mode, uint64_t* fh, CallbackFunc* cb,
          void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr || path == nullptr || fh == nullptr) return Refuse("Open", EINVAL, cb, cbArg);
  // A 0 handle opens in the cluster that the path names.
  if (fs != 0) {
    if (const int err = ClientOf(fs, &client); err != 0) return Refuse("Open", err, cb, cbArg);
  }
  if (const int err = ExecutorRuns(); err != 0) return Refuse("Open", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg,
          [&] { Start(OpenOp(client, path, flags, mode, fh), cb, cbArg, WAPool::kOpen); });
}

void Close(uint64_t fh, CallbackFunc* cb, void* cbArg) {
  if (cb == nullptr) return Refuse("Close", EINVAL, cb, cbArg);
  if (fh == 0) return Refuse("Close", EINVAL, cb, cbArg);
  if (const int err = ExecutorRuns(); err != 0) return Refuse("Close", err, cb, cbArg);
  // The close holds no thread while the calls that found the handle open go on: they may need
  // every executor thread there is.
  bool found = true;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    found = EmbedHandles::CloseWhenUnused(fh, [fh, cb, cbArg](InodePlus* stream) {
      Start(CloseOp(fh, stream), cb, cbArg, WAPool::kClose);
    });
  });
  if (!found) return Refuse("Close", EBADF, cb, cbArg);
}

void OpenFid(uint64_t fs, Fid* fid, int flags, uint64_t* fh, Creds* creds, CallbackFunc* cb,
             void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr || fid == nullptr || fh == nullptr) {
    return Refuse("OpenFid", EINVAL, cb, cbArg);
  }
  if (const int err = ClientOf(fs, &client); err != 0) return Refuse("OpenFid", err, cb, cbArg);
  std::optional<Creds> identity;
  if (creds != nullptr) identity = *creds;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(OpenFidOp(client, *fid, flags, fh, identity), cb, cbArg, WAPool::kAsyncOpenFid);
  });
}

}  // namespace vekt::fs
