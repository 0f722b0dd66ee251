// Keeps pages coming in front of a sequential reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
class PageReader;
class StreamCore;

// The sizes are in bytes, and whole pages.
struct ReadSizes {
  bool raEnabled = false;
  uint32_t readSize = 64 << 10;  // The most that a reader fills at once.
  uint32_t raSize = 128 << 10;   // One window.
  uint32_t numRA = 2;            // Windows queued at a time.
};

// A part of InodePlus. Callers are inside a StreamCore::Operation on a stream with a page cache.
// Nothing here waits for a read, except destroyRA. Null `creds` mean the stream's user.
class VEKT_EXPORT ReadAheadWindow {
 public:
  const ReadSizes& readSizes() const { return sizes_; }
  // Before the first read.
  void set_readSizes(const ReadSizes& sizes) { sizes_ = sizes; }

  // Queues windows if a sequential reader at `position` is due for them. One thread at a time.
  void updateReadAhead(uint64_t position, const CredentialsMsg* creds = nullptr);

  // Queues the whole windows of `rasize` bytes that lie in the range, `end` included, for as long
  // as pages are free. Thread-safe.
  void readAhead(uint64_t start, uint64_t end, uint32_t rasize,
                 const CredentialsMsg* creds = nullptr);

  // Returns once no window of this stream is queued or being read.
  void destroyRA();
  // Whether that is so now; never waits.
  bool raDrained();

 protected:
  ReadAheadWindow(StreamCore& stream, PageReader& pages);
  ~ReadAheadWindow() = default;

 private:
  class Worker;

  bool IsDue(uint64_t position);
  bool QueueWindow(uint64_t start, uint32_t length, const CredentialsMsg* creds);
  void WindowDone();

  StreamCore& stream_;
  PageReader& pages_;
  const uint64_t chunksz_;
  ReadSizes sizes_;

  uint64_t prevPageOff_ = 0;
  uint64_t raPos_ = 0;   // Where the window queued last starts.
  uint32_t raHits_ = 0;  // Steps from a page to the next.

  std::mutex exitMtx_;
  std::condition_variable exitCond_;
  int numActiveRA_ = 0;  // Guarded by exitMtx_.
};

}  // namespace vekt::fs
