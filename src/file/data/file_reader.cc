#include "file/data/file_reader.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/data/chunk_fids.h"
#include "file/data/data_errors.h"
#include "file/data/data_hooks.h"
#include "file/data/file_read.h"
#include "file/inode/inode.h"
#include "file/path/attr_reader.h"
#include "file/writeback/time_updates.h"

namespace vekt::fs {
namespace {

constexpr int kMaxTieredReads = 3;

int ReadFromTier(TieredReader& tier, const ReadArgs& args) {
  int numRetry = 0, result;
  do {
    result = tier.TieredReadRPC(args);
  } while (++numRetry < kMaxTieredReads && result == -EFAULT);
  VEKT_TRACE(Client, Debug, "ReadRPC numRetry %d err %d", numRetry, result);
  return result;
}

}  // namespace

FileReader::FileReader(ClientCore& core, FileCaches& caches, ChunkFids& chunks, TimeUpdates& times,
                       const DataHooks& hooks)
    : core_(core), caches_(caches), chunks_(chunks), times_(times), hooks_(hooks) {}

FileReader::~FileReader() = default;

int FileReader::ReadRPC(const ReadArgs& args) {
  if (AsyncReader* async = hooks_.asyncReader()) return async->ReadRPCSyncWrapper(args);
  if (args.inode == nullptr) return ReadRPCInternal(args);
  if (args.vcdList == nullptr) times_.CheckAndUpdateAtime(*args.inode, args.creds);

  // A first piece may move the first buffer's base, and the tier reads the range from its start.
  const iovec first = args.iov.empty() ? iovec{} : args.iov.front();
  const int result = args.inode->isOffloaded ? -EMOVED2 : ReadRPCInternal(args);
  TieredReader* const tier = hooks_.tieredReader();
  if (result != -EMOVED2 || tier == nullptr) return result;
  RestoreFirstEntry(args.iov, first);
  return ReadFromTier(*tier, args);
}

int FileReader::ReadRPCInternal(const ReadArgs& args) {
  using Step = FileRead::Step;
  std::unique_ptr<FileRead> read = reads_.Take(core_, caches_);
  CallTry attempt;
  for (Step step = read->Start(args); step != Step::kDone;) {
    if (step == Step::kLookUp) {
      step = read->LookedUp(chunks_.GetFidForOffset(read->lookup(), args.creds));
    } else if (step == Step::kSize) {
      VekClntFileAttr fattr;
      const int err = AttrReader(core_, caches_)
                          .GetAttr(args.inode->primaryFid(), &fattr,
                                   {.userCreds = args.creds, .skipCacheRead = true});
      step = read->SizeKnown(err, fattr.fileSize);
    } else if (const int err = FindServer(*read, args.forceSoftMount, &attempt)) {
      step = read->NoServer(err);
    } else {
      const SendOptions send = read->PrepareTry(attempt);
      const int rpcErr = CallLoop::Transmit(attempt, &read->request(), &read->reply(), send);
      read->TraceTiming(attempt, rpcErr);
      const int verdict = core_.calls().HandleRpcReply(
          rpcErr, rpcErr == 0 ? read->reply().status() : 0, attempt, read->target(), Access::kRead,
          &read->counter(), {.forceSoftMount = args.forceSoftMount});
      step = read->Judged(attempt, rpcErr, verdict);
    }
  }
  const int result = read->result();
  reads_.Give(std::move(read));
  return result;
}

int FileReader::FindServer(const FileRead& read, bool forceSoftMount, CallTry* attempt) {
  if (read.wantsSameServer()) return 0;
  CidCache& containers = core_.GetCidCache();
  int err = 0;
  attempt->binding = containers.GetBinding(read.target().cid, /*isUpdate=*/false,
                                           &attempt->serverId, &err, forceSoftMount);
  if (attempt->binding == nullptr) return err != 0 ? err : ENODEV;
  return forceSoftMount && !containers.IsServerAlive(attempt->serverId) ? ENODEV : 0;
}

}  // namespace vekt::fs
