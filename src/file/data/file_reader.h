// The blocking read.
#pragma once

#include "file/data/read_args.h"
#include "file/data/recycler.h"
#include "vekt/export.h"

namespace vekt::fs {

class ChunkFids;
class ClientCore;
class DataHooks;
class FileCaches;
class FileRead;
class TimeUpdates;
struct CallTry;

// Thread-safe. A read sees what the servers have: call CheckIfReadOverlapsWrite first.
class VEKT_EXPORT FileReader {
 public:
  FileReader(ClientCore& core, FileCaches& caches, ChunkFids& chunks, TimeUpdates& times,
             const DataHooks& hooks);
  ~FileReader();

  // Returns the bytes delivered, fewer than asked only at the end of the file, or a negated errno;
  // after a failure the buffers hold nothing of use. Holes read as zeros. Keeps the access time up,
  // and follows data into a tier (-EMOVED2 if it cannot).
  [[nodiscard]] int ReadRPC(const ReadArgs& args);

  // The same from the file servers alone.
  [[nodiscard]] int ReadRPCInternal(const ReadArgs& args);

 private:
  int FindServer(const FileRead& read, bool forceSoftMount, CallTry* attempt);

  ClientCore& core_;
  FileCaches& caches_;
  ChunkFids& chunks_;
  TimeUpdates& times_;
  const DataHooks& hooks_;
  Recycler<FileRead> reads_;
};

}  // namespace vekt::fs
