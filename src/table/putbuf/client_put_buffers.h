// One client's open put buffers of every table, oldest first, and the periodic flusher that
// takes each buffer for flushing once it is three seconds old. Owned by the client's table
// facet; its thread runs among the client's threads, which must be stopped before it goes.
//
// Thread-safe. listMtx_ is the innermost lock of the put path: taken under a table's put lock
// and a buffer's lock, and never held while either is taken.
#pragma once

#include <atomic>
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

  // Starts the periodic flusher, once; called when a table is opened for puts, and by each
  // buffered put until it runs. 0 once it runs; ESHUTDOWN once the client closes.
  [[nodiscard]] int StartPeriodicFlusher();
  // Whether it runs; any thread, without a lock.
  bool periodicFlusherRuns() const { return flusherRuns_.load(std::memory_order_acquire); }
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

  // Stale answers under way. A flush answered "stale table", and each buffer that it answers so
  // unsent (TablePuts::AnswerStaleBehind), is one from the moment its table's put lock marks the
  // buffers behind it until the buffer is clean, its rows' callbacks returned. A caller that puts
  // its rows behind the retries of earlier ones (the table API's lane) waits until none is under
  // way, looks at those retries, and puts under a StaleAnswerFence of the count it waited for.
  //
  // Waits until no stale answer is under way, and returns how many have ended. Only on a thread
  // that no flush waits for.
  uint64_t WaitForStaleAnswers();
  // Without waiting: true, and the count of those ended in `*ended`, when none is under way.
  bool NoStaleAnswerUnderWay(uint64_t* ended) const;

 private:
  friend class DbClntPutBuffer;
  friend class StaleAnswerFence;
  friend class TablePuts;

  // Under the put lock of the buffer's table.
  void BeginStaleAnswer() { staleBegun_.fetch_add(1); }
  void EndStaleAnswer();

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
  std::atomic<bool> flusherRuns_ = false;
  mutable std::mutex listMtx_;  // Guards the list and the serial numbers.
  DbClntPutBuffer* pbHead_ = nullptr;
  DbClntPutBuffer* pbTail_ = nullptr;
  uint64_t nextSerial_ = 1;
  int numOpen_ = 0;

  std::mutex liveMtx_;  // Guards live_; the last freed buffer signals liveCv_ under it.
  std::condition_variable liveCv_;
  int64_t live_ = 0;

  // Begun and ended stale answers; an end is signalled on staleCv_ under staleMtx_, which is
  // taken under no other lock.
  std::atomic<uint64_t> staleBegun_ = 0;
  std::atomic<uint64_t> staleEnded_ = 0;
  std::mutex staleMtx_;
  std::condition_variable staleCv_;
};

// While one lives on a thread, a row that the thread puts into a table of `buffers` is refused,
// untouched, once a stale answer has begun since the `ended` of WaitForStaleAnswers or
// NoStaleAnswerUnderWay: the row might lie behind that answer's marking of the buffers and be
// stored before the retries it leads to. TablePuts::PutRow and SendRowHere then fail with EAGAIN
// and PutRowWithoutWaiting returns false; refused() tells such a refusal from other failures. A
// row placed before the answer began is in a buffer that it marks. So is a row placed into a table
// before it was found gone from its path (TablePuts::TableReplaced); one placed after would be
// counted by nothing, and is refused as well, tableGone() telling why: the caller opens the path
// anew and places the row in the table found there. Lives on the putting thread's stack; an inner
// one stands for the thread until it goes.
class VEKT_EXPORT StaleAnswerFence {
 public:
  StaleAnswerFence(const ClientPutBuffers& buffers, uint64_t ended);
  ~StaleAnswerFence();
  StaleAnswerFence(const StaleAnswerFence&) = delete;
  StaleAnswerFence& operator=(const StaleAnswerFence&) = delete;

  bool refused() const { return refused_; }
  // Refused because the table was found gone from its path.
  bool tableGone() const { return tableGone_; }

  // Under the put lock of a table of `buffers`, as a row is about to be placed into it: false, and
  // noted on the thread's fence, when that fence refuses it. `tableGone`: the table was found gone
  // from its path; a row put without a fence is still taken.
  static bool Admits(const ClientPutBuffers& buffers, bool tableGone = false);

 private:
  const ClientPutBuffers& buffers_;
  const uint64_t ended_;
  StaleAnswerFence* const outer_;
  bool refused_ = false;
  bool tableGone_ = false;
};

}  // namespace vekt::fs
