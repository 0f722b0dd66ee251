/*
 * Wires the parts of a client's data path together and starts and stops what they share.
 * StartDataPath comes first: it sets up the process-wide page pools once, derives the write-behind
 * limit from the segment's size, then starts the write queue. StopDataPath comes last and drains
 * the buffers.
 */
#include "file/data/data_path.h"

#include <cstdio>
#include <mutex>

#include "cluster/settings/init_params.h"
#include "file/data/large_page_pool.h"
#include "file/data/shmem.h"
#include "file/path/file_caches.h"
#include "file/writeback/write_queue.h"
#include "rpc/rdma_hooks.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Without a segment the client works all the same, on regular pages.
void StartPagePools(int memPoolSize) {
  const PagePoolSizes sizes = getEnvShMemVariables(memPoolSize);
  VEKT_TRACE(Client, Debug, "shmemsize: %d raSize: %d largePagePoolSize: %d", sizes.total,
             sizes.readAhead, sizes.large);
  Shmem& segment = shmem();
  // On failure the large page pool is not initialised and nothing is registered for RDMA, since
  // both need the segment.
  if (const int err = segment.Init(sizes.total, sizes.readAhead, sizes.large)) {
    std::fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", sizes.total,
                 STRERROR(err), err);
    return;
  }
  largePagePool().Init(segment);
  if (g_RdmaHelper->RegisterMemoryFunc != nullptr && segment.GetShmSize() != 0) {
    g_RdmaHelper->RegisterMemoryFunc(0, segment.GetShmBase(), segment.GetShmSize());
  }
}

// So many full buffers of one file, at 16 pages each, still leave some of the segment free.
uint32_t WriteBehindLimit(int totalPages) {
  // Dividing by 18 rather than 16 keeps the spare: 1800 pages allow 100 buffers, 17 or fewer give
  // 0 and so 500, and 9000 or more stop at 500.
  constexpr int kPagesPerBuffer = 18, kMost = 500;
  const int buffers = totalPages / kPagesPerBuffer;
  return buffers == 0 ? kMost : std::min(buffers, kMost);
}

}  // namespace

DataPath::DataPath(ClientCore& core, FileCaches& caches, AttrReader& reader, Attributes& attributes)
    : ChunkFids(core, caches.fidmap(), *this),
      TimeUpdates(core, reader, attributes),
      FileReader(core, caches, *this, *this, *this),
      BufferFlusher(core, *this, *this, *this),
      FileWriter(core, attributes, *this, *this, idleflusherlist(), *this),
      FileSync(core, caches, *this, *this),
      DanglingFiles(core),
      FileAdvice(core, *this) {}

int DataPath::StartDataPath(const VekClientInitParams& params) {
  static std::once_flag poolsStarted;
  std::call_once(poolsStarted, StartPagePools, params.memPoolSize);
  g_settings.NumWBufToWaitBehind = WriteBehindLimit(shmem().TotalPages());
  return g_WriteQueue().Init(params.get_numWriters());
}

void DataPath::StopDataPath() {
  // Discarding comes before waiting, so that only buffers already on their way are awaited.
  idleflusherlist().DiscardBuffers();
  AwaitBuffers();
  idleflusherlist().DiscardDeferredOps();
}

}  // namespace vekt::fs
