// Reading file data without blocking.
#pragma once

#include "cluster/call/async.h"
#include "file/async/async_chunk_fids.h"
#include "file/data/data_hooks.h"
#include "file/data/read_args.h"
#include "file/data/recycler.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class ClientCore;
class DataPath;
class FileCaches;
class FileRead;

// A facet of VekClient. It drives the blocking read's own steps (FileRead), so both read alike;
// only the waiting differs. Thread-safe. What `args` points to must outlive the operation; null
// `args.creds` mean the operation's user, whose credentials are taken once, before the first
// request. A read's requests run on the queue of the chunk that they read.
class VEKT_EXPORT AsyncFileReader : public AsyncReader, public AsyncFidLookup {
 public:
  AsyncFileReader(ClientCore& core, FileCaches& caches, AsyncAttributes& attrs, DataPath& data);
  ~AsyncFileReader();

  // Once the client is up: takes over the blocking reads and chunk lookups if the process asks
  // for the asynchronous data path.
  void StartAsyncReads(DataHooks& hooks);
  // Before the data path stops.
  void StopAsyncReads(DataHooks& hooks);

  // As FileReader::ReadRPC: keeps the access time up and follows data into a tier. `*nread`
  // receives the bytes delivered or a negated errno; the operation itself always ends with 0.
  Async FileReadAsync(ReadArgs args, int* nread);
  // The same from the file servers alone: -EMOVED2 for data that lies in a tier.
  Async FrontEndReadAsync(ReadArgs args, int* nread);

  AsyncChunkFids& asyncChunkFids() { return fids_; }

  // The reader to which `hooks` hand blocking reads, if they do.
  static AsyncFileReader* Of(const DataHooks& hooks) {
    return dynamic_cast<AsyncFileReader*>(hooks.asyncReader());
  }

  // The blocking forms, which wait on the calling thread; never on a work queue.
  int ReadRPCSyncWrapper(const ReadArgs& args) override;
  int GetFidForOffsetSyncWrapper(FidLookup& lookup, const CredentialsMsg* creds) override;

 private:
  // A read and the credentials that it was started with, kept together for the next one.
  struct Reading;

  Async ReadFromTierAsync(ReadArgs args, int* nread);

  ClientCore& core_;
  FileCaches& caches_;
  AsyncAttributes& attrs_;
  DataPath& data_;
  AsyncChunkFids fids_;
  Recycler<Reading> reads_;
};

}  // namespace vekt::fs
