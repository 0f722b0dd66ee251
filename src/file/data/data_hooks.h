// What the data path asks of the areas that are built on it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "cluster/settings/settings.h"

namespace vekt::fs {

class ChunkWrite;
class CredentialsMsg;
class Inode;
class InodePlus;
class VekClntWriteBuffer;
struct FidLookup;
struct ReadArgs;
struct WriteOptions;
struct WriteRpcArgs;

// Reads data that has been offloaded to a tier. Blocks.
class TieredReader {
 public:
  // As ReadRPC. -EFAULT: the file's attributes were out of date and have been fetched again.
  virtual int TieredReadRPC(const ReadArgs& args) = 0;

 protected:
  ~TieredReader() = default;
};

// The same without holding a thread while it waits, for the asynchronous read. `*nread` receives
// what TieredReadRPC would return; the operation itself ends with 0. What `args` points to lives
// until it ends.
class AsyncTieredReader {
 public:
  virtual Async TieredReadAsync(ReadArgs args, int* nread) = 0;

 protected:
  ~AsyncTieredReader() = default;
};

// Each of these runs one blocking data operation on the asynchronous machines and waits for it.
// They are registered one by one, so a client can hand over reads before it hands over writes.
class AsyncReader {
 public:
  virtual int ReadRPCSyncWrapper(const ReadArgs& args) = 0;

 protected:
  ~AsyncReader() = default;
};

// The same for the three ways into the write path: one request (BufferFlusher::DoWriteRPC, working
// in `write`), a buffered write (FileWriter::WriteBuffered) and a stream's (InodePlus::write). Each
// returns what the blocking call would.
class AsyncWriter {
 public:
  virtual int DoWriteRPCSyncWrapper(const WriteRpcArgs& args, ChunkWrite& write) = 0;
  virtual int WriteBufferedSyncWrapper(Inode& inode, uint64_t startOff, int length,
                                       std::span<const iovec> iov, const WriteOptions& options) = 0;
  virtual int WriteSyncWrapper(InodePlus& stream, bool pwrite, const void* buf, uint64_t position,
                               int length) = 0;

 protected:
  ~AsyncWriter() = default;
};

// Sends a submitted buffer whose turn has come without holding the calling flusher thread while
// the write is on the wire, and ends it as BufferFlusher::FlushWriteBuffer would. `done(arg, err)`
// follows once; on a thread that may block where letting go of the buffer's file could. Serves the
// write queue in either mode.
class AsyncFlusher {
 public:
  virtual void StartFlush(VekClntWriteBuffer& buffer, CallbackFunc* done, void* arg) = 0;

 protected:
  ~AsyncFlusher() = default;
};

class AsyncFidLookup {
 public:
  virtual int GetFidForOffsetSyncWrapper(FidLookup& lookup, const CredentialsMsg* creds) = 0;

 protected:
  ~AsyncFidLookup() = default;
};

// Set when a client starts; what they point to lives as long as the client.
class DataHooks {
 public:
  // The two forms of one tiered reader: a blocking one given alone has the asynchronous read
  // run it in Blocking().
  void SetTieredReader(TieredReader* reader, AsyncTieredReader* async = nullptr) {
    asyncTieredReader_ = nullptr;
    tieredReader_ = reader;
    asyncTieredReader_ = async;
  }
  void SetAsyncReader(AsyncReader* reader) { asyncReader_ = reader; }
  void SetAsyncWriter(AsyncWriter* writer) { asyncWriter_ = writer; }
  void SetAsyncFlusher(AsyncFlusher* flusher) { asyncFlusher_ = flusher; }
  void SetAsyncFidLookup(AsyncFidLookup* lookup) { asyncFidLookup_ = lookup; }

  TieredReader* tieredReader() const { return tieredReader_; }
  // Null while the asynchronous read hands tiered reads to the blocking reader.
  AsyncTieredReader* asyncTieredReader() const { return asyncTieredReader_; }
  // Each is null while the blocking calls are to do that work themselves.
  AsyncReader* asyncReader() const { return Switched(asyncReader_); }
  AsyncWriter* asyncWriter() const { return Switched(asyncWriter_); }
  AsyncFidLookup* asyncFidLookup() const { return Switched(asyncFidLookup_); }
  // Whatever the mode: null only before the client has started, or once it is stopping.
  AsyncFlusher* asyncFlusher() const { return asyncFlusher_.load(); }

 private:
  template <typename T>
  static T* Switched(const std::atomic<T*>& hook) {
    return g_settings.useAsyncDataProcs ? hook.load() : nullptr;
  }

  std::atomic<TieredReader*> tieredReader_ = nullptr;
  std::atomic<AsyncTieredReader*> asyncTieredReader_ = nullptr;
  std::atomic<AsyncReader*> asyncReader_ = nullptr;
  std::atomic<AsyncWriter*> asyncWriter_ = nullptr;
  std::atomic<AsyncFidLookup*> asyncFidLookup_ = nullptr;
  std::atomic<AsyncFlusher*> asyncFlusher_ = nullptr;
};

}  // namespace vekt::fs
