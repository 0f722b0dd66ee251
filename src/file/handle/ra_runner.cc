/*
 * Passes read-ahead work through one locked queue to detached threads, each of which takes a
 * worker, runs it and comes back for the next.
 */
#include "file/handle/ra_runner.h"

#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/thread.h"

namespace vekt::fs {

void RAList::enq(RAWorker* worker) {
  {
    const std::lock_guard lock(listMtx_);
    items_.PushBack(worker);
  }
  listCond_.notify_one();
}

RAWorker* RAList::deq() {
  std::unique_lock lock(listMtx_);
  listCond_.wait(lock, [this] { return !items_.empty(); });
  return items_.PopFront();
}

int RARunner::init(int numThreads) {
  const auto runner = [this] {
    for (;;) raList_.deq()->Run();
  };
  for (; numThreads_ < numThreads; ++numThreads_) {
    const std::string name = StringPrintf("ReadAhead%d", numThreads_.load());
    // numThreads_ counts just the threads that started, so a later call resumes after a failure.
    if (const int err = StartDetachedThread(name, runner)) return err;
  }
  return 0;
}

RARunner& g_RARunner() {
  static NoDestructor<RARunner> runner;
  return *runner;
}

}  // namespace vekt::fs
