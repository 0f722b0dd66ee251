// The requests on which key-value stores and object-store buckets are built.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class KvList;
class KvStoreKey;
class KvStoreMultiopRequest;
class KvStoreMultiopResponse;
class KvstoreLookupResponse;
class KvstoreScanResponse;
class S3BucketCreateFinishRequest;
class S3BucketCreateFinishResponse;

// A facet of VekClient. Thread-safe; every call blocks. A null bound leaves that end of a range
// open. Names serve only in traces, and may be null.
class VEKT_EXPORT KvRequests {
 public:
  explicit KvRequests(ClientCore& core) : core_(core) {}

  // Replaces `*kvlist` with the range, or with its first `maxKeys` entries unless that is 0. After
  // a failure it holds the batches that had arrived. The errno is negated if no server was found.
  [[nodiscard]] int ScanKV(Fid kvfid, const char* name, const KvStoreKey* startKey,
                           const KvStoreKey* endKey, int32_t maxKeys, bool fromZidor,
                           KvList* kvlist);

  // One batch; the next starts at its cookie. ENOSPC, like 0, comes with a good batch.
  [[nodiscard]] int ScanKVBatch(Fid fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                                KvstoreScanResponse* scanResp);

  [[nodiscard]] int LookupKV(Fid fid, const KvStoreKey& key, KvstoreLookupResponse* lookupResp);

  // These two send a finished request, credentials and all, to the master of the fid's container.
  [[nodiscard]] int SendKVStoreMultiOpRequest(Fid fid, const KvStoreMultiopRequest& req,
                                              KvStoreMultiopResponse* resp);
  [[nodiscard]] int SendBucketCreateFinish(const char* bucketName, Fid fid,
                                           const S3BucketCreateFinishRequest& req,
                                           S3BucketCreateFinishResponse* resp);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs
