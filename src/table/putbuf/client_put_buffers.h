// One client's open put buffers of every table, oldest first, and the periodic flusher that
// takes each buffer for flushing once it is three seconds old. Owned by the client's table
// facet; its thread runs among the client's threads, which must be stopped before it goes.
//
// Thread-safe. listMtx_ is the innermost lock of the put path: taken under a table's put lock
// and a buffer's lock, and never held while either is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class DbClntPutBuffer;
class FileCaches;

class VEKT_EXPORT ClientPutBuffers {
 public:
  // `pathCaches`, when given, are the client's path caches, from which a table whose tablet
  // answered a put as stale is forgotten, so that its next open looks the path up afresh.
  explicit ClientPutBuffers(ClientCore& core, FileCaches* pathCaches = nullptr);
  ClientPutBuffers(const ClientPutBuffers&) = delete;
  ClientPutBuffers& operator=(const ClientPutBuffers&) = delete;
  // Takes every buffer still open for flushing, and returns once every buffer made for the
  // client is gone, with its hold on its table: the client's inode table may go next.
  ~ClientPutBuffers();

  ClientCore& core() const { return core_; }

  // Starts the periodic flusher, once; called when a table is opened for puts.
  [[nodiscard]] int StartPeriodicFlusher();
  // One pass of the periodic flusher: takes every buffer at least `interval` seconds old, as
  // the clock reads `now` (monotonic seconds). Returns how many it offered.
  int FlushOldBuffers(uint64_t now, uint64_t interval);

  // Sends every buffer open when it is called, table by table, and waits for them and for what
  // those tables had in flight; buffers opened meanwhile are left to their own flush. For the end
  // of a connection: a row that a put reported buffered is stored, or its failure reported to its
  // callback or its table's record, before the connection's close returns, for the process may
  // exit next. On a thread that may wait for the server and holds no lock of a table's puts; in a
  // put's completion it only hands the buffers to the flushers.
  void FlushOpenBuffers();

  // Forgets the table's path from the client's path caches, if the buffers have them.
  void ForgetTablePath(std::string_view path);

  // The open buffers, for tests.
  int numOpenBuffers() const;

 private:
  friend class DbClntPutBuffer;
  friend class TablePuts;

  // A buffer made for the client, and one of them freed.
  void BufferMade();
  void BufferGone();

  // Under listMtx_.
  void AddToGlobalList(DbClntPutBuffer* pbuf);
  void RemoveFromGlobalList(DbClntPutBuffer* pbuf);
  enum class Pick { kTake, kSkip, kStop };
  // Pins the oldest open buffer that `wanted` takes, looking no further than where it says to
  // stop; null when there is none.
  template <typename Wanted>
  DbClntPutBuffer* PinOldest(Wanted wanted);

  ClientCore& core_;
  FileCaches* const pathCaches_;
  mutable std::mutex listMtx_;  // Guards the list and the serial numbers.
  DbClntPutBuffer* pbHead_ = nullptr;
  DbClntPutBuffer* pbTail_ = nullptr;
  uint64_t nextSerial_ = 1;
  int numOpen_ = 0;

  std::mutex liveMtx_;  // Guards live_; the last freed buffer signals liveCv_ under it.
  std::condition_variable liveCv_;
  int64_t live_ = 0;
};

}  // namespace vekt::fs
