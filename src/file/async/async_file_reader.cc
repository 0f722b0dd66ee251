#include "file/async/async_file_reader.h"

#include <cerrno>
#include <memory>

#include "cluster/call/client_stats.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/async/async_attributes.h"
#include "file/async/start_and_wait.h"
#include "file/data/data_errors.h"
#include "file/data/data_path.h"
#include "file/data/file_read.h"
#include "file/inode/inode.h"
#include "file/path/file_caches.h"
#include "rpc/front/rpc_thr.h"

namespace vekt::fs {
namespace {

constexpr int kMaxTieredReads = 3;

// As FileReader's search: a cached binding needs no hop; any other lookup may wait for the cluster.
Async FindServerAsync(ClientCore& core, Fid fid, bool forceSoftMount, CallTry* attempt) {
  CidCache& containers = core.GetCidCache();
  attempt->binding = containers.GetCachedBinding(fid.cid, /*isUpdate=*/false, &attempt->serverId);
  if (attempt->binding == nullptr) {
    const int err = co_await Blocking([&] {
      int lookupErr = 0;
      attempt->binding = containers.GetBinding(fid.cid, /*isUpdate=*/false, &attempt->serverId,
                                               &lookupErr, forceSoftMount);
      return lookupErr;
    });
    if (attempt->binding == nullptr) co_return err != 0 ? err : ENODEV;
  }
  co_return forceSoftMount && !containers.IsServerAlive(attempt->serverId) ? ENODEV : 0;
}

// One try, counted as CallLoop::Transmit counts it. Its reply is taken on `replyQueue`.
Async TransmitAsync(const CallTry& attempt, const ReadFileRequest* request, ReadFileResponse* reply,
                    const SendOptions& send, uint32_t replyQueue) {
  Proc proc = attempt.proc;
  ClientStatsRpcStart(proc.progId, proc.procId);
  if (attempt.neverTimeOut) proc.procId |= kRpcNeverTimeOut;
  const int err = co_await CompletionOn(replyQueue, [&](CallbackFunc* cb, void* arg) {
    SendOptions withReply = send;
    withReply.asyncCB = cb;
    withReply.asyncCBarg = arg;
    (void)RpcThr::SendRequest(attempt.binding, proc.progId, proc.procId, request, reply, withReply);
  });
  ClientStatsRpcEnd(attempt.proc.progId, attempt.proc.procId);
  co_return err;
}

}  // namespace

struct AsyncFileReader::Reading {
  Reading(ClientCore& core, FileCaches& caches) : read(core, caches) {}

  FileRead read;
  CredentialsMsg creds;  // Its lists keep their room from one read to the next.
};

AsyncFileReader::AsyncFileReader(ClientCore& core, FileCaches& caches, AsyncAttributes& attrs,
                                 DataPath& data)
    : core_(core), caches_(caches), attrs_(attrs), data_(data), fids_(core, caches.fidmap()) {}

AsyncFileReader::~AsyncFileReader() = default;

void AsyncFileReader::StartAsyncReads(DataHooks& hooks) {
  if (!g_settings.useAsyncDataProcs) return;
  hooks.SetAsyncFidLookup(this);
  hooks.SetAsyncReader(this);
}

void AsyncFileReader::StopAsyncReads(DataHooks& hooks) {
  hooks.SetAsyncReader(nullptr);
  hooks.SetAsyncFidLookup(nullptr);
}

Async AsyncFileReader::FileReadAsync(ReadArgs args, int* nread) {
  Inode* const inode = args.inode;
  if (inode == nullptr) co_return co_await FrontEndReadAsync(args, nread);
  // Its outcome never stops the read.
  if (args.vcdList == nullptr) {
    (void)co_await attrs_.CheckAndUpdateAtimeAsync(*inode, data_, args.creds);
  }
  // A first piece may move the first buffer's base, and the tier reads the range from its start.
  const iovec first = args.iov.empty() ? iovec{} : args.iov.front();
  *nread = -EMOVED2;
  if (!inode->isOffloaded) (void)co_await FrontEndReadAsync(args, nread);
  if (*nread != -EMOVED2) co_return 0;
  if (!inode->isOffloaded) {
    VEKT_TRACE(Client, Debug, "FrontEndRead failed with EMOVED2 - trying TieredRead");
  }
  RestoreFirstEntry(args.iov, first);
  co_return co_await ReadFromTierAsync(args, nread);
}

Async AsyncFileReader::FrontEndReadAsync(ReadArgs args, int* nread) {
  using Step = FileRead::Step;
  std::unique_ptr<Reading> reading = reads_.Take(core_, caches_);
  // Taken here, on the caller's thread and as its user, so that no later step has to look it up.
  if (args.creds == nullptr && !args.iov.empty()) {
    const int err = co_await FsrvComms::AddCredentials(core_, nullptr, &reading->creds);
    if (err != 0) {
      reads_.Give(std::move(reading));
      *nread = -err;
      co_return 0;
    }
    args.creds = &reading->creds;
  }
  FileRead* const read = &reading->read;
  CallTry attempt;
  Step step = read->Start(args);
  while (step != Step::kDone) {
    if (step == Step::kLookUp) {
      const int err = co_await fids_.GetFidForOffsetAsync(&read->lookup(), args.creds);
      step = read->LookedUp(err);
      continue;
    }
    if (step == Step::kSize) {
      VekClntFileAttr fattr;
      const int err = co_await attrs_.GetAttrAsync(
          args.inode->primaryFid(), &fattr, {.userCreds = args.creds, .skipCacheRead = true});
      step = read->SizeKnown(err, fattr.fileSize);
      continue;
    }
    if (!read->wantsSameServer()) {
      const int err =
          co_await FindServerAsync(core_, read->target(), args.forceSoftMount, &attempt);
      if (err != 0) {
        step = read->NoServer(err);
        continue;
      }
    }
    // Every try of a piece, and its reply, is handled on the queue of the fid that it reads. A
    // read that is on no queue yet sends from its own thread and goes there with the reply.
    const uint32_t queue = QueueOf(read->target());
    if (CurrentWorkQueue() != 0) co_await OnQueue(queue);
    const SendOptions send = read->PrepareTry(attempt);
    const int rpcErr =
        co_await TransmitAsync(attempt, &read->request(), &read->reply(), send, queue);
    co_await OnQueue(queue);
    read->TraceTiming(attempt, rpcErr);
    const int status = rpcErr == 0 ? read->reply().status() : 0;
    const int verdict = co_await FsrvComms::HandleServerReply(
        core_, rpcErr, status, attempt, read->target(), Access::kRead, &read->counter(),
        core_.calls().Mount(args.forceSoftMount));
    step = read->Judged(attempt, rpcErr, verdict);
  }
  *nread = read->result();
  reads_.Give(std::move(reading));
  co_return 0;
}

Async AsyncFileReader::ReadFromTierAsync(ReadArgs args, int* nread) {
  AsyncTieredReader* const async = data_.asyncTieredReader();
  TieredReader* const tier = data_.tieredReader();
  if (async == nullptr && tier == nullptr) co_return 0;  // *nread holds -EMOVED2.
  int numRetry = 0;
  do {
    if (async != nullptr) {
      (void)co_await async->TieredReadAsync(args, nread);
    } else {
      *nread = co_await Blocking([&] { return tier->TieredReadRPC(args); });
    }
  } while (++numRetry < kMaxTieredReads && *nread == -EFAULT);
  VEKT_TRACE(Client, Debug, "ReadRPC numRetry %d err %d", numRetry, *nread);
  co_return 0;
}

int AsyncFileReader::ReadRPCSyncWrapper(const ReadArgs& args) {
  int nread = 0;
  const int err = StartAndWait(FileReadAsync(args, &nread), args.creds);
  return err != 0 ? -err : nread;
}

int AsyncFileReader::GetFidForOffsetSyncWrapper(FidLookup& lookup, const CredentialsMsg* creds) {
  return StartAndWait(fids_.GetFidForOffsetAsync(&lookup, creds), creds);
}

}  // namespace vekt::fs
