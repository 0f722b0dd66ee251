/*
 * Builds the client's tiering parts around one shared volume cache and gateway set, and connects
 * them to the data path. Token requests go through the file's own token cache, which is given a
 * callback into the access info; a success also marks the inode as offloaded. Tiered reads reach
 * the data path only between StartTieredReads() and StopTieredReads().
 */
#include "tier/tiering.h"

#include "cluster/client_core.h"
#include "file/async/async_file_reader.h"
#include "file/data/data_path.h"
#include "file/path/file_caches.h"
#include "table/tables.h"
#include "tier/tokens/tier_state.h"
#include "tier/volumes/cloud_sdk.h"

namespace vekt::fs {

// Members are built in the order the class declares them, not in this list's order, so keep a
// member declared after those it uses while being built. `readAheads_` may take `*this` this early
// because its constructor only stores the reference; it first calls asyncTieredReads() when a
// piece runs.
Tiering::Tiering(ClientCore& core, Tables& tables, FileOpener& opener, DataPath& data,
                 AttrReader& attrs, FileCaches& caches, AsyncFileReader& asyncReader,
                 AsyncAttributes& asyncAttrs)
    : volCache_(core, tables.tableOpener()),
      gateways_(core.GetCidCache(), volCache_),
      accessInfo_(core, gateways_),
      direct_(core.GetCidCache(), volCache_, tables),
      transferGateway_(core),
      tierStatus_(core, opener, data, gateways_),
      tierOps_(core, opener, transferGateway_, tierStatus_, batch_),
      admin_(core),
      scans_(core),
      data_(data),
      gatewayReads_(core, gateways_),
      fragments_(attrs, caches.GetInodeTable(), data, gatewayReads_),
      fragmentAdvice_(core, asyncReader.asyncChunkFids(), asyncAttrs, caches.GetInodeTable()),
      readAheads_(core, *this, data, fragmentAdvice_),
      chunkReads_(core, *this, gateways_, fragments_, gatewayReads_),
      reads_(data, attrs, caches.GetInodeTable(), chunkReads_),
      asyncReads_(core, gateways_, direct_, asyncReader, data, asyncAttrs, caches.GetInodeTable(),
                  readAheads_) {}

int Tiering::GetTieredAccessToken(Inode& inode, const FidMsg& fid, uint32_t chunkIdx,
                                  uint32_t clusterIdx, StripeletTokenParam* token, uint32_t uid,
                                  uint64_t knownEnd) {
  const auto fill = [this](const FidMsg& file, uint32_t idx, uint32_t count,
                           ferrygateway::ClusterAccessInfo* info) {
    return accessInfo_.GetAccessToken(file, idx, count, info);
  };
  const int err = TierState::Of(inode).tokens().GetStripeletToken(fid, chunkIdx, clusterIdx, token,
                                                                  uid, fill, knownEnd);
  // From now on the data path reads the file from the tier first, not its chunks, which would
  // answer EMOVED2.
  if (err == 0) inode.isOffloaded = true;
  // An error leaves `isOffloaded` as it was, so a file marked by an earlier call stays marked.
  return err;
}

void Tiering::InitForVcdReads() { CloudSdk::Get().Load(); }

int Tiering::StartTiering(void* client) {
  volCache_.Init(client);
  return 0;
}

// The data path gets the addresses of two members, so StopTieredReads() has to run before this
// object is destroyed.
void Tiering::StartTieredReads() { data_.SetTieredReader(&reads_, &asyncReads_); }

void Tiering::StopTieredReads() { data_.SetTieredReader(nullptr); }

}  // namespace vekt::fs
