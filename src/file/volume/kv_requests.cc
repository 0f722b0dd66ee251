#include "file/volume/kv_requests.h"

#include <cerrno>
#include <utility>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/volume/kv_paging.h"
#include "proto/fileserver.pb.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {
namespace {

const char* OrNil(const char* name) { return name != nullptr ? name : "(nil)"; }

void TraceOutcome(const char* operation, int err, Fid fid) {
  if (err == 0) {
    VEKT_TRACE(Client, Debug, "%s: success", operation);
  } else {
    VEKT_TRACE(Client, Err, "%s failed with error %s(%lld) for fid %llu.%llu.%llu", operation,
               STRERROR(err), err, VEKT_FID(fid));
  }
}

struct ScanOp {
  using Request = KvstoreScanRequest;
  using Reply = KvstoreScanResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(KvstoreScanProc);

  Fid fid;
  const KvStoreKey* startKey;
  const KvStoreKey* endKey;

  Fid Target() const { return fid; }
  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    if (startKey != nullptr) *request.mutable_startkey() = *startKey;
    if (endKey != nullptr) *request.mutable_endkey() = *endKey;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "KvstoreScanProc fid %llu.%llu.%llu", VEKT_FID(fid));
  }
  void Apply(int err, Reply& reply, Reply& resp) const {
    resp.Swap(&reply);
    TraceOutcome("ScanKVBatch", err, fid);
  }
};

struct LookupOp {
  using Request = KvstoreLookupRequest;
  using Reply = KvstoreLookupResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(KvstoreLookupProc);

  Fid fid;
  const KvStoreKey& key;

  Fid Target() const { return fid; }
  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    *request.mutable_key() = key;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "KvstoreLookupProc fid %llu.%llu.%llu", VEKT_FID(fid));
  }
  void Apply(int err, Reply& reply, Reply& resp) const {
    resp.Swap(&reply);
    TraceOutcome("LookupKV", err, fid);
  }
};

template <typename RequestType, typename ReplyType>
struct FinishedRequestOp {
  using Request = RequestType;
  using Reply = ReplyType;
  static constexpr Access kAccess = Access::kUpdate;

  Fid fid;
  const Request& req;

  Fid Target() const { return fid; }
  CallUser User() const { return CallUser::None(); }
  void Fill(Request& request) const { request = req; }
  void Apply(int, Reply& reply, Reply& resp) const { resp.Swap(&reply); }
};

struct MultiOp : FinishedRequestOp<KvStoreMultiopRequest, KvStoreMultiopResponse> {
  static constexpr Proc kProc = VEKT_FS_PROC(KvMultiopProc);

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "KvMultiopProc for FID :%llu.%llu.%llu", VEKT_FID(fid));
  }
};

struct BucketFinishOp
    : FinishedRequestOp<S3BucketCreateFinishRequest, S3BucketCreateFinishResponse> {
  static constexpr Proc kProc = VEKT_FS_PROC(S3BucketCreateFinishProc);

  const char* bucketName;

  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "S3BucketCreateFinishProc fid %llu.%llu.%llu bucketName %s", VEKT_FID(fid),
                    OrNil(bucketName));
  }
};

// One try of a whole scan's next request, and the reply policy's answer to it.
int TryBatch(CallLoop& calls, TypedCall<ScanOp>& call, const char* name, const CallTry& attempt,
             TryCounter* counter) {
  call.reply.Clear();
  TryTimer timer;
  timer.Start();
  const int err = CallLoop::Transmit(attempt, &call.request, &call.reply);
  if (const int64_t millis = timer.ProfileMillis(); millis >= 0) {
    VEKT_TRACE(
        ClntProfileRpc, Debug,
        "Profile: KvstoreScanProc to server %s, name %s fid %llu.%llu.%llu took %ld msec err %d",
        attempt.binding->GetPeerSockAddr(), OrNil(name), VEKT_FID(call.op.fid), millis, err);
  }
  // ENOSPC only says that the batch is full.
  const int status = err != 0 || call.reply.status() == ENOSPC ? 0 : call.reply.status();
  if (err != 0) VEKT_TRACE(Client, Err, "KvstoreScan RPC failed with an error %lld", err);
  if (status != 0) VEKT_TRACE(Client, Err, "Kvstore rpc status is non zero %lld", status);
  return calls.HandleRpcReply(err, status, attempt, call.op.fid, Access::kRead, counter);
}

// A whole scan reads from the master, and all its batches share one `counter`.
int FetchBatch(ClientCore& core, TypedCall<ScanOp>& call, const char* name, TryCounter* counter) {
  const uint32_t cid = call.op.fid.cid;
  int err = 0;
  do {
    CallTry attempt{.proc = ScanOp::kProc};
    attempt.binding = core.GetCidCache().GetBinding(cid, /*isUpdate=*/true, &attempt.serverId, &err,
                                                    /*forceSoftMount=*/false);
    if (attempt.binding == nullptr) {
      VEKT_TRACE(Client, Err, "Scan failed on kvstore %s, no server found for cid %llu",
                 OrNil(name), cid);
      return -err;
    }
    err = TryBatch(core.calls(), call, name, attempt, counter);
  } while (ShouldRetry(err, *counter, core.calls().Mount()));
  return err;
}

}  // namespace

int KvRequests::ScanKV(Fid kvfid, const char* name, const KvStoreKey* startKey,
                       const KvStoreKey* endKey, int32_t maxKeys, bool fromZidor, KvList* kvlist) {
  kvlist->Clear();
  TypedCall call(ScanOp{kvfid, startKey, endKey});
  if (const int err = core_.calls().Prepare(call)) return err;
  call.request.set_keysonly(false);
  call.request.set_scandir(true);
  call.request.set_fromzidor(fromZidor);

  TryCounter counter;
  while (true) {
    if (const int err = FetchBatch(core_, call, name, &counter)) return err;
    for (KvMsg& entry : *call.reply.mutable_kvmsg()) {
      kvlist->add_entries()->Swap(&entry);
      if (maxKeys != 0 && kvlist->entries_size() >= maxKeys) return 0;
    }
    const KvStoreKey& start = call.request.startkey();
    KvStoreKey next;
    switch (
        NextKvPage(call.reply, start, start.has_type() ? start : call.request.endkey(), &next)) {
      case KvPage::kLast:
        return 0;
      case KvPage::kLostCookie:
        return EIO;  // The scan would start over, or stand still, for ever.
      case KvPage::kMore:
        *call.request.mutable_startkey() = std::move(next);
    }
  }
}

int KvRequests::ScanKVBatch(Fid fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                            KvstoreScanResponse* scanResp) {
  VEKT_TRACE(Client, Debug, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", VEKT_FID(fid));
  return core_.calls().Run(ScanOp{fid, &stKey, enKey}, *scanResp);
}

int KvRequests::LookupKV(Fid fid, const KvStoreKey& key, KvstoreLookupResponse* lookupResp) {
  VEKT_TRACE(Client, Debug, "-- Enter LookupKV for fid %llu.%llu.%llu", VEKT_FID(fid));
  return core_.calls().Run(LookupOp{fid, key}, *lookupResp);
}

int KvRequests::SendKVStoreMultiOpRequest(Fid fid, const KvStoreMultiopRequest& req,
                                          KvStoreMultiopResponse* resp) {
  return core_.calls().Run(MultiOp{{fid, req}}, *resp);
}

int KvRequests::SendBucketCreateFinish(const char* bucketName, Fid fid,
                                       const S3BucketCreateFinishRequest& req,
                                       S3BucketCreateFinishResponse* resp) {
  return core_.calls().Run(BucketFinishOp{{fid, req}, bucketName}, *resp);
}

}  // namespace vekt::fs
