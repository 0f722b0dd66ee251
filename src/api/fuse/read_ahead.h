// Read-ahead for the streams that a daemon opens: a process-wide cap on the streams that read
// ahead at once, the page cache each stream gets, and the window that decides, read by read,
// whether a read goes past the page cache and what to read ahead of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
class InodePlus;

// The most streams that read ahead at once; fuseInit sets it.
extern std::atomic<uint32_t> g_maxRASessions;

// One of the process's read-ahead sessions, given back when it goes.
class VEKT_EXPORT ReadAheadSession {
 public:
  ReadAheadSession() = default;
  // Empty when all are taken.
  static ReadAheadSession Take();
  ReadAheadSession(ReadAheadSession&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ReadAheadSession& operator=(ReadAheadSession&& other) noexcept;
  ~ReadAheadSession() { Release(); }

  explicit operator bool() const { return held_; }
  void Release();

 private:
  bool held_ = false;
};

// Watches which 128 KiB units of which 1 MiB windows of a file a reader has read. A reader that
// completes windows in order earns hits and is read ahead of; one that keeps reading out of order
// earns misses and goes past the page cache. Not thread-safe.
class VEKT_EXPORT ReadAheadDecision {
 public:
  struct Outcome {
    bool bypass = false;                  // This read goes past the page cache.
    std::optional<uint64_t> readAheadAt;  // Where to read ahead from, if anywhere.
  };

  // `raSize` bytes per unit of read-ahead, `numRA` units at a time.
  ReadAheadDecision(uint32_t raSize, uint32_t numRA) : raSize_(raSize), numRA_(numRA) {}

  // For a read at `offset`. `skipCache` is the stream's flag, which the decision may change.
  Outcome Update(uint64_t offset, bool& skipCache);

  uint64_t window() const { return raWindow_; }
  uint64_t position() const { return raPos_; }
  int hits() const { return raHits_; }
  int misses() const { return raMisses_; }

 private:
  void resetRAParams();

  const uint32_t raSize_;
  const uint32_t numRA_;
  uint64_t raWindow_ = 1;  // The window ahead; the one behind it is raWindow_ - 1.
  uint64_t raPos_ = 0;     // Where the next read-ahead starts.
  uint16_t raMap_ = 0;     // Units read: bits 0-7 of the window behind, 8-15 of the one ahead.
  uint8_t setBits_ = 0;    // Units marked in bits 0-7.
  int raHits_ = 0;
  int raMisses_ = 0;
};

// Chooses the stream's read sizes, takes a session when it is to read ahead, and returns how many
// pages its page cache needs: 0 for a stream that bypasses the cache. Once, at the open.
VEKT_EXPORT int fuseCacheSize(InodePlus& stream);

// For a read of the daemon: true if it goes past the page cache. Queues read-ahead as the window
// decides, as `creds` (null: the stream's user). Any thread.
VEKT_EXPORT bool updateReadAhead(InodePlus& stream, uint64_t offset, int length,
                                 const CredentialsMsg* creds);

// Reads ahead from `raOff` for a read at `offset`, never past the chunk that is being read.
void doReadAhead(InodePlus& stream, uint64_t offset, uint64_t raOff, const CredentialsMsg* creds);

// Whether the stream holds a session.
VEKT_EXPORT bool raEnabled(const InodePlus& stream);

// Gives the stream's session back, if it holds one; the stream reads ahead no more.
VEKT_EXPORT void ReleaseReadAheadSession(InodePlus& stream);

}  // namespace vekt::fs
