// Everything that a client does with the contents of files.
#pragma once

#include "file/data/chunk_fids.h"
#include "file/data/dangling_files.h"
#include "file/data/data_hooks.h"
#include "file/data/file_advice.h"
#include "file/data/file_reader.h"
#include "file/writeback/buffer_flusher.h"
#include "file/writeback/file_sync.h"
#include "file/writeback/file_writer.h"
#include "file/writeback/time_updates.h"
#include "vekt/export.h"

namespace vekt::fs {

struct VekClientInitParams;

// A facet of VekClient. Its operations are documented at the bases.
class VEKT_EXPORT DataPath : public DataHooks,
                             public ChunkFids,
                             public TimeUpdates,
                             public FileReader,
                             public BufferFlusher,
                             public FileWriter,
                             public FileSync,
                             public DanglingFiles,
                             public FileAdvice {
 public:
  DataPath(ClientCore& core, FileCaches& caches, AttrReader& reader, Attributes& attributes);

  // Once per process, before any client: the page pools and the write queue.
  [[nodiscard]] static int StartDataPath(const VekClientInitParams& params);

  // After the client's threads have ended. Waits for the buffers that are on their way; those that
  // writes could still have extended are lost, as are deferred times.
  void StopDataPath();
};

}  // namespace vekt::fs
