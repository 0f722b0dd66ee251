// Cache invalidation for a bucket, and the shared-memory pages that the server fills.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "client/vek_client.h"
#include "file/data/large_page_pool.h"

namespace vekt::fs {

void InvalClntCaches(uint64_t fs, const char* name, int /*nameLen*/, const char* path, int pathLen,
                     const Fid* bucketFid, const Fid* parentFid) {
  VekClient* client = nullptr;
  if (name == nullptr || path == nullptr || bucketFid == nullptr || parentFid == nullptr) {
    return Refuse("InvalClntCaches", EINVAL, nullptr, nullptr);
  }
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("InvalClntCaches", err, nullptr, nullptr);
  }
  const std::string_view whole(path);
  client->DeletePathFromCache(whole);
  // The tables' paths are built from the first pathLen bytes, held within the text.
  const size_t length =
      pathLen < 0 ? 0 : std::min<size_t>(static_cast<size_t>(pathLen), whole.size());
  const std::string bucket(whole.substr(0, length));
  for (const char* table : {"olt", "odt"}) client->DeletePathFromCache(bucket + "/" + table);
  client->RemovePathFromDirentCache(*parentFid, name);
  for (const char* table : {"olt", "odt"}) client->RemovePathFromDirentCache(*bucketFid, table);
}

void GetSharedMemPages(int numReqBuffers, uint64_t* buffers, int* numRespBuffers, CallbackFunc* cb,
                       void* cbArg) {
  if (cb == nullptr || numRespBuffers == nullptr || (buffers == nullptr && numReqBuffers > 0)) {
    return Refuse("GetSharedMemPages", EINVAL, cb, cbArg);
  }
  largePagePool().BulkAlloc(numReqBuffers, buffers, numRespBuffers, cb, cbArg);
}

void FreeSharedMemPages(int numBuffers, uint64_t* buffers) {
  if (buffers == nullptr) return Refuse("FreeSharedMemPages", EINVAL, nullptr, nullptr);
  largePagePool().BulkFree(numBuffers, buffers);
}

void GetSharedMemInfo(uint64_t* base, uint64_t* size) {
  if (base == nullptr || size == nullptr) {
    return Refuse("GetSharedMemInfo", EINVAL, nullptr, nullptr);
  }
  largePagePool().GetInfo(base, size);
}

void SetRdmaTransport(uint64_t fs, bool enableSupport) {
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("SetRdmaTransport", err, nullptr, nullptr);
  }
  client->SetSupportRdmaTransport(enableSupport);
}

}  // namespace vekt::fs
