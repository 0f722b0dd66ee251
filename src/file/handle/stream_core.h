// What every operation on an open file needs.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"
#include "vekt/fuse_lock.h"
#include "vekt/hdfs_types.h"

namespace vekt::fs {

class CredentialsMsg;
class DataPath;

// A daemon's lock, which read-ahead holds while it reads. At most one pair is set; the asynchronous
// one serves read-ahead that was given credentials.
struct ReadAheadLock {
  void (*FuseLockCb)(uint64_t) = nullptr;
  void (*FuseUnlockCb)(uint64_t) = nullptr;
  FuseAsyncLockCbFunc* falock = nullptr;
  FuseAsyncUnlockCbFunc* faunlock = nullptr;
  uint64_t fuseCbArg = 0;
};

struct StreamOptions {
  hdfsStreamType type = UNINITIALIZED;
  const CredentialsMsg* creds =
      nullptr;  // Whom pages are read as; null: the calling thread's user.
  ReadAheadLock lock = {};
};

// The first part of InodePlus. Thread-safe.
class VEKT_EXPORT StreamCore {
 public:
  // Keeps a close waiting while it lives. If it tests false the stream is closed or its inode
  // invalid, and nothing else of the stream may be used. May end on another thread.
  // A moved-from one keeps nothing waiting.
  class Operation {
   public:
    explicit Operation(StreamCore& stream) : stream_(&stream) {
      ++stream.rwInProgress_;
      allowed_ = stream.ReadWriteAllowed();
    }
    // Keeps the close waiting at once and tests false until Check(), whose test may trace and take
    // the inode's locks: for a caller that must count the operation under a lock of its own.
    struct Unchecked {};
    Operation(StreamCore& stream, Unchecked) : stream_(&stream), allowed_(false) {
      ++stream.rwInProgress_;
    }
    void Check() { allowed_ = stream_ != nullptr && stream_->ReadWriteAllowed(); }
    Operation(Operation&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)), allowed_(other.allowed_) {}
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    Operation& operator=(Operation&& other) noexcept {
      if (this != &other) {
        if (stream_ != nullptr) --stream_->rwInProgress_;
        stream_ = std::exchange(other.stream_, nullptr);
        allowed_ = other.allowed_;
      }
      return *this;
    }
    ~Operation() {
      if (stream_ != nullptr) --stream_->rwInProgress_;
    }

    explicit operator bool() const { return allowed_; }

   private:
    StreamCore* stream_;
    bool allowed_;
  };

  // The client that opened the file. After a link into another cluster it is not the one that the
  // opener asked.
  VekClient* client() const { return client_; }
  DataPath& data() const { return data_; }
  // Until the close.
  Inode& inode() const { return *inode_; }
  const CapturedUser& user() const { return user_; }
  const ReadAheadLock& raLock() const { return raLock_; }

  hdfsStreamType type() const { return type_; }
  void set_type(hdfsStreamType type) { type_ = type; }
  bool readable() const { return (type() & INPUT_STREAM) != 0; }
  bool writable() const { return (type() & OUTPUT_STREAM) != 0; }

  // Where the next sequential read or write starts. Seek waits for a sequential read under way.
  uint64_t curPos() const { return curPos_; }
  void Seek(uint64_t position) {
    const std::lock_guard lock(streamMtx_);
    curPos_ = position;
  }
  // After a write at curPos, which is not to wait for a read.
  void MoveAfterWrite(uint64_t position) { curPos_ = position; }

  // What reads have delivered, and how much was fetched through shared memory.
  uint64_t totalBytesRead() const { return totalBytesRead_; }
  uint64_t localBytesRead() const;
  void CountBytesRead(uint64_t n) { totalBytesRead_.fetch_add(n, std::memory_order_relaxed); }
  void CountLocalBytes(uint64_t n) { localBytesRead_.fetch_add(n, std::memory_order_relaxed); }

  Setting<bool> skipCache = false;    // Reads go past the page cache, so writes leave it alone.
  Setting<bool> flushInline = false;  // A write returns only when the servers have its data.

  // The steps of a close: refuse new operations; see the others out; give up the inode.
  void BeginClose() { exiting_ = true; }
  bool Idle() const { return rwInProgress_ == 0; }
  InodeRef TakeInode() { return std::move(inode_); }

  // What the layer that opened the stream keeps with it; it goes with the stream. Set before the
  // stream is shared, or once its operations are over.
  class Attachment {
   public:
    virtual ~Attachment() = default;
  };
  Attachment* attachment() const { return attachment_.get(); }
  void set_attachment(std::unique_ptr<Attachment> attachment) {
    attachment_ = std::move(attachment);
  }

 protected:
  StreamCore(DataPath& data, InodeRef inode, const StreamOptions& options);
  ~StreamCore() = default;

  std::mutex streamMtx_;  // Held throughout a sequential read.
  Setting<uint64_t> curPos_ = 0;

 private:
  bool ReadWriteAllowed() const;

  DataPath& data_;
  InodeRef inode_;
  VekClient* const client_;
  const CapturedUser user_;
  const ReadAheadLock raLock_;
  Setting<hdfsStreamType> type_;

  // An operation raises the count and then reads the flag; a close does the reverse.
  std::atomic<uint32_t> rwInProgress_ = 0;
  std::atomic<bool> exiting_ = false;

  std::atomic<uint64_t> totalBytesRead_ = 0;
  std::atomic<uint64_t> localBytesRead_ = 0;

  std::unique_ptr<Attachment> attachment_;
};

// Cuts `length` bytes of `buf`, which belong at `startOff` of a file, at the file's page
// boundaries. Returns the part of `iov` that it used.
std::span<iovec> fillIov(std::span<iovec> iov, void* buf, uint64_t startOff, size_t length);

}  // namespace vekt::fs
