// What the client debug program shows of a CidCache, and the two things it may do to one. Any
// thread. Each sets the reply's status: 0, or ENOENT when there is no such thing.
#pragma once

#include <cstdint>

namespace vekt::fs {

class CidCache;
class ClientDebugResponse;
class GetCidInfoResponse;
class GetZivuInfoResponse;

void FillCidInfo(CidCache& cache, uint32_t cid, GetCidInfoResponse* reply);

// Makes the container's record count as expired.
void ResetCidCacheEntry(CidCache& cache, uint32_t cid, ClientDebugResponse* reply);

void InvalidateServerEntry(CidCache& cache, uint32_t index, ClientDebugResponse* reply);

// Index 0 asks for the whole table and its cursors.
void FillZivuInfo(const CidCache& cache, int index, GetZivuInfoResponse* reply);

}  // namespace vekt::fs
