// The threads that do the read-ahead of every file in the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/intrusive_list.h"
#include "vekt/export.h"

namespace vekt::fs {

// One piece of read-ahead. It owns itself: Run deletes it, or leaves it to be queued again.
class RAWorker {
 public:
  virtual ~RAWorker() = default;

  // On a read-ahead thread; may block.
  virtual void Run() = 0;

 private:
  friend class RAList;

  ListLink<RAWorker> link_;
};

// First in, first out. Thread-safe.
class VEKT_EXPORT RAList {
 public:
  void enq(RAWorker* worker);
  // Waits for one.
  RAWorker* deq();

 private:
  std::mutex listMtx_;
  std::condition_variable listCond_;
  IntrusiveList<RAWorker, &RAWorker::link_> items_;  // Guarded by listMtx_.
};

// Thread-safe, except that one thread at a time calls init. The threads are never stopped.
class VEKT_EXPORT RARunner {
 public:
  // Starts threads until there are so many.
  [[nodiscard]] int init(int numThreads);

  // Without threads nothing may be queued, since nothing would run it.
  int numThreads() const { return numThreads_; }
  RAList& raList() { return raList_; }

 private:
  RAList raList_;
  std::atomic<int> numThreads_ = 0;
};

VEKT_EXPORT RARunner& g_RARunner();

}  // namespace vekt::fs
