// Attributes by path and by fid, path walks, and the path of a fid.
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "api/embed/entries.h"
#include "api/embed/handles.h"
#include "api/embed/prologue.h"
#include "client/paths/id_queries.h"
#include "client/vek_client.h"
#include "file/handle/inode_plus.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "file/path/lookup_options.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

// The four counts that every stat hands out.
struct StatOutputs {
  uint64_t* lblocks;
  uint64_t* nblocks;
  uint64_t* mtime;
  uint64_t* size;

  bool complete() const {
    return lblocks != nullptr && nblocks != nullptr && mtime != nullptr && size != nullptr;
  }
  void Store(const VekClntFileAttr& attr) const {
    *lblocks = attr.lblocks;
    *nblocks = attr.nblocks;
    *mtime = attr.mtime;
    *size = attr.fileSize;
  }
};

uint32_t TypeWord(const VekClntFileAttr& attr) {
  return static_cast<uint32_t>(attr.fileType) << 16 |
         (static_cast<uint32_t>(attr.filesubType) & 0xFFFF);
}

void StoreFid(const Fid& fid, DizFid* into) { *into = {fid.cid, fid.cinum, fid.uniq}; }

// A text that the library hands out for the time of the callback only.
struct TextUntilCallback {
  static void Done(void* arg, int err) {
    const std::unique_ptr<TextUntilCallback> self(static_cast<TextUntilCallback*>(arg));
    self->cb(self->cbArg, err);
  }

  CallbackFunc* cb;
  void* cbArg;
  std::string text = {};
};

int StatByPath(VekClient* client, const std::string& path, StatOutputs out, uint32_t* itype,
               Fid* retFid) {
  // No handle means no file.
  if (client == nullptr) return ENOENT;
  VekClntFileAttr attr;
  Fid fid;
  std::string trail;
  const int err = client->LookupFid(path, &fid, {.fattr = &attr, .trailpath = &trail});
  if (err != 0) {
    VEKT_TRACE(Client, Debug, ">DoFileStatByPath: path %s err %d", path.c_str(), err);
    return err;
  }
  out.Store(attr);
  *itype = TypeWord(attr);
  if (retFid != nullptr) *retFid = fid;
  return 0;
}

Async FileStatOp(VekClient* client, std::string path, StatOutputs out, uint32_t* itype,
                 Fid* retFid) {
  co_return co_await EndOnExecutor([&] { return StatByPath(client, path, out, itype, retFid); });
}

// What a stat by fid finds before it starts an operation.
struct CachedStat {
  // The stream's own inode is held, so the table's mutex is not needed to read it; nothing else
  // of the stream is, so no use of it is taken. Under the registry's lock: the read takes the
  // attributes' lock for a copy, and traces nothing.
  static void OfStream(void* arg, const InodePlus& stream) {
    auto* stat = static_cast<CachedStat*>(arg);
    stat->client = stream.client();
    stat->target = stream.inode().primaryFid();
    stat->cached = InodeTab::FillCountsFromHeldInode(stream.inode(), &stat->counts,
                                                     stat->client->isFuseClient());
  }

  VekClient* client = nullptr;
  Fid target;
  InodeTab::StatCounts counts;
  bool cached = false;
};

Async FidStatOp(VekClient* client, Fid fid, StatOutputs out) {
  VekClntFileAttr attr;
  const int err = co_await client->GetAttrAsync(fid, &attr);
  if (err == 0) out.Store(attr);
  co_return err;
}

int Walk(VekClient* client, const std::string& path, const LookupOptions& given,
         DizPathWalkResultWA* result, std::string* trail) {
  VekClntFileAttr attr;
  Fid fid;
  LookupOptions options = given;
  options.fattr = &attr;
  options.trailpath = trail;
  const int err = client->LookupFid(path, &fid, options);
  if (!trail->empty()) result->trailpath = trail->data();
  if (fid.cid != 0) StoreFid(fid, &result->fid);
  result->itype = TypeWord(attr);
  result->lblocks = attr.lblocks;
  result->nblocks = attr.nblocks;
  result->fileSize = attr.fileSize;
  result->mtime = attr.mtime;
  return err;
}

Async PathWalkOp(VekClient* client, std::string path, LookupOptions options,
                 std::unique_ptr<CredentialsMsg> creds, DizPathWalkResultWA* result,
                 std::string* trail) {
  options.userCreds = creds.get();
  co_return co_await EndOnExecutor([&] { return Walk(client, path, options, result, trail); });
}

Async PathFromFidOp(VekClient* client, Fid fid, DizGetPathFromFidWA* result, std::string* path) {
  co_return co_await EndOnExecutor([&] {
    const int err = vekt::fs::GetPathFromFid(client, fid, path);
    result->path = err == 0 ? path->data() : nullptr;
    return err;
  });
}

}  // namespace

void FileStat(uint64_t fs, const char* path, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
              uint64_t* size, uint32_t* itype, Fid* retFid, Creds /*creds*/, CallbackFunc* cb,
              void* cbArg) {
  const StatOutputs out{lblocks, nblocks, mtime, size};
  if (cb == nullptr || path == nullptr || itype == nullptr || !out.complete()) {
    return Refuse("FileStat", EINVAL, cb, cbArg);
  }
  // A 0 handle is no refusal: the stat runs, and finds no file, as a stat of a missing path does.
  VekClient* client = nullptr;
  if (fs != 0) {
    if (const int err = ClientOf(fs, &client); err != 0) return Refuse("FileStat", err, cb, cbArg);
  }
  if (const int err = ExecutorRuns(); err != 0) return Refuse("FileStat", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(FileStatOp(client, path, out, itype, retFid), cb, cbArg, WAPool::kFileStat);
  });
}

void FidStat(uint64_t fh, Fid* fid, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
             uint64_t* size, CallbackFunc* cb, void* cbArg) {
  const StatOutputs out{lblocks, nblocks, mtime, size};
  if (cb == nullptr || !out.complete()) return Refuse("FidStat", EINVAL, cb, cbArg);
  // Attributes that the inode table holds answer at once, as the operation would, without one.
  CachedStat stat;
  if (fid != nullptr) {
    if (const int err = ClientOf(fh, &stat.client); err != 0) {
      return Refuse("FidStat", err, cb, cbArg);
    }
    stat.target = *fid;
    stat.cached = stat.client->GetInodeTable().FillCountsFromInodeCache(
        *fid, &stat.counts, stat.client->isFuseClient());
  } else if (fh == 0) {
    return Refuse("FidStat", EINVAL, cb, cbArg);
  } else if (!EmbedHandles::VisitStream(fh, CachedStat::OfStream, &stat)) {
    return Refuse("FidStat", EBADF, cb, cbArg);
  }
  VEKT_TRACE(Inode, Debug, "FidStat: %llu.%llu.%llu %s", VEKT_FID(stat.target),
             stat.cached ? "from the inode cache" : "asked of its server");
  if (stat.cached) {
    *lblocks = stat.counts.lblocks;
    *nblocks = stat.counts.nblocks;
    *mtime = stat.counts.mtime;
    *size = stat.counts.fileSize;
    return cb(cbArg, 0);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg,
          [&] { Start(FidStatOp(stat.client, stat.target, out), cb, cbArg, WAPool::kFileStat); });
}

void PathWalk(uint64_t fh, const char* path, int resolveLast, int isTable, int skipCache,
              int abortAtS3Bucket, DizPathWalkResultWA* pwrwa, Creds* userCreds, CallbackFunc* cb,
              void* cbArg) {
  if (cb == nullptr || path == nullptr || pwrwa == nullptr) {
    return Refuse("PathWalk", EINVAL, cb, cbArg);
  }
  VekClient* client = nullptr;
  if (const int err = ClientOf(fh, &client); err != 0) return Refuse("PathWalk", err, cb, cbArg);
  if (const int err = ExecutorRuns(); err != 0) return Refuse("PathWalk", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // Without credentials of its own the walk acts for the calling thread's user.
    auto creds = std::make_unique<CredentialsMsg>();
    if (userCreds != nullptr) {
      CreateCredentials(*userCreds, *creds);
    } else if (const int err = client->AddCredentials(creds.get()); err != 0) {
      return cb(cbArg, err);
    }
    const LookupOptions options{.resolveLast = resolveLast != 0,
                                .isTable = isTable != 0,
                                .skipCache = skipCache != 0,
                                .abortAtS3Bucket = abortAtS3Bucket != 0};
    auto* holder = new TextUntilCallback{cb, cbArg};
    Start(PathWalkOp(client, path, options, std::move(creds), pwrwa, &holder->text),
          TextUntilCallback::Done, holder, WAPool::kPathWalk);
  });
}

void GetPathFromFid(uint64_t fs, Fid* fid, DizGetPathFromFidWA* ggpffwa, CallbackFunc* cb,
                    void* cbArg) {
  if (cb == nullptr || fid == nullptr || ggpffwa == nullptr) {
    return Refuse("GetPathFromFid", EINVAL, cb, cbArg);
  }
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("GetPathFromFid", err, cb, cbArg);
  }
  if (const int err = ExecutorRuns(); err != 0) return Refuse("GetPathFromFid", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    auto* holder = new TextUntilCallback{cb, cbArg};
    Start(PathFromFidOp(client, *fid, ggpffwa, &holder->text), TextUntilCallback::Done, holder,
          WAPool::kGetPathFromFid);
  });
}

}  // namespace vekt::fs
