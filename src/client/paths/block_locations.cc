#include "client/paths/block_locations.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "cluster/containers/container_queries.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Hosts = std::vector<HostPort>;

int LocateBlocks(VekClient& client, const Inode& inode, const char* name, uint64_t start,
                 uint64_t len, bool usePrimaryFid, std::vector<Hosts>* blocks) {
  const bool regular = inode.fattr().isRegular();
  const uint64_t size = regular ? inode.fileSize() : 0;
  if (regular && start >= size) return EINVAL;
  const uint64_t end = regular ? start + std::clamp<uint64_t>(len, 1, size - start) : 0;

  Hosts primary;
  Fid fid;
  if (const int err = client.GetFidMap(inode, 0, &primary, nullptr, true, &fid)) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "getBlockInfo failed for file %s, could not get primary's fidmap", name);
    return err;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", name,
             regular ? inode.NumChunks(start, len, usePrimaryFid) : 1, size);
  if (!regular) blocks->push_back(primary);

  for (uint64_t offset = start; offset < end;) {
    const BlockPiece block = PieceAt(inode, offset, usePrimaryFid);
    const size_t index = blocks->size();
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu", name, index, offset,
               block.askAt);
    Hosts hosts;
    if (const int err = client.GetFidMap(inode, block.askAt, &hosts, nullptr, false, &fid)) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "getBlockInfo failed for file %s, could not get fidmap",
                 name);
      return err;
    }
    if (!hosts.empty() && fid.cid != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name,
                 hosts[0].hostname, hosts[0].port, index, offset);
    } else {
      VEKT_TRACE(
          LibHdfsApiSupport, Debug,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's", name,
          index, offset);
      hosts = primary;
    }
    blocks->push_back(std::move(hosts));
    offset = block.limit;
  }
  return 0;
}

// Null if memory runs out.
char*** ToHostArrays(const std::vector<Hosts>& blocks) {
  std::unique_ptr<char**, decltype(&freeHosts)> result(new char**[blocks.size() + 1](), freeHosts);
  char*** row = result.get();
  for (const Hosts& hosts : blocks) {
    char** name = *row++ = new char*[hosts.size() + 1]();
    for (const HostPort& host : hosts) {
      if ((*name++ = strdup(host.hostname.c_str())) == nullptr) return nullptr;
    }
  }
  return result.release();
}

}  // namespace

BlockPiece PieceAt(const Inode& inode, uint64_t offset, bool usePrimaryFid) {
  const uint64_t chunkSize = inode.chunkSize();
  const bool inPrimary = inode.dataInPrimaryFid() && offset < ClusterSize;
  if (chunkSize == 0 || (inPrimary && inode.fileSize() <= ClusterSize)) return {offset, UINT64_MAX};
  if (inPrimary && (usePrimaryFid || chunkSize <= ClusterSize)) return {offset, ClusterSize};
  return {inPrimary ? ClusterSize : offset, offset - offset % chunkSize + chunkSize};
}

char*** getBlockInfo(VekClient* client, const char* name, int64_t start, int64_t len,
                     bool usePrimaryFid) {
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld", name,
             start, len, usePrimaryFid);
  PathCursor at(client, name);
  InodeRef inode;
  std::vector<Hosts> blocks;
  int err = at.Open(&inode, /*failIfNotRegular=*/false);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "getBlockInfo failed, Could not open file %s", name);
  } else {
    err = LocateBlocks(*at.client(), *inode, name, start, len, usePrimaryFid, &blocks);
    (void)at->Close(std::move(inode), /*flush=*/true);
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", name, start,
             len, usePrimaryFid);
  char*** const result = err == 0 ? ToHostArrays(blocks) : nullptr;
  if (result == nullptr) errno = err != 0 ? err : ENOMEM;
  return result;
}

void freeHosts(char*** blockHosts) {
  if (blockHosts == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "NULL blockHosts");
    errno = EINVAL;
    return;
  }
  for (char*** row = blockHosts; *row != nullptr; ++row) {
    for (char** name = *row; *name != nullptr; ++name) free(*name);
    delete[] * row;
  }
  delete[] blockHosts;
}

}  // namespace vekt::fs
