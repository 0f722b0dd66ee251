// What the data path asks of the areas that are built on it.
#pragma once

#include <atomic>

#include "cluster/settings/settings.h"

namespace vekt::fs {

class CredentialsMsg;
struct FidLookup;
struct ReadArgs;
struct WriteRpcArgs;

// Reads data that has been offloaded to a tier. Blocks.
class TieredReader {
 public:
  // As ReadRPC. -EFAULT: the file's attributes were out of date and have been fetched again.
  virtual int TieredReadRPC(const ReadArgs& args) = 0;

 protected:
  ~TieredReader() = default;
};

// Runs a blocking data operation on the asynchronous machines, and waits for it.
class AsyncDataPath {
 public:
  virtual int ReadRPCSyncWrapper(const ReadArgs& args) = 0;
  virtual int DoWriteRPCSyncWrapper(const WriteRpcArgs& args) = 0;
  virtual int GetFidForOffsetSyncWrapper(FidLookup& lookup, const CredentialsMsg* creds) = 0;

 protected:
  ~AsyncDataPath() = default;
};

// Set when a client starts; what they point to lives as long as the client.
class DataHooks {
 public:
  void SetTieredReader(TieredReader* reader) { tieredReader_ = reader; }
  void SetAsyncDataPath(AsyncDataPath* path) { asyncDataPath_ = path; }

  TieredReader* tieredReader() const { return tieredReader_; }
  // Null while blocking calls are to do their own work.
  AsyncDataPath* asyncDataPath() const {
    return g_settings.useAsyncDataProcs ? asyncDataPath_.load() : nullptr;
  }

 private:
  std::atomic<TieredReader*> tieredReader_ = nullptr;
  std::atomic<AsyncDataPath*> asyncDataPath_ = nullptr;
};

}  // namespace vekt::fs
