// The flush order of one topic feed of a stream table. A feed's messages fall into several put
// buffers (tablets, users, a buffer that filled up); they must reach the table in the order in
// which they were buffered. So a buffer with ordinary rows may be queued for flushing only while
// it is the oldest buffer of the feed still registered, and a buffer leaves the controller only
// once its write has ended, failed or not. A buffer of compaction operations alone is never held
// back, though while it is the oldest it holds back those behind it.
//
// The registry (stream_feeds.h) makes one for each feed of a table, unless a test supplies
// others. Thread-safe. Its lock is taken after the buffer's lock and the registry's.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "table/putbuf/stream_feeds.h"

namespace vekt::fs {

class RunnelPutBufferController final : public PutBufferController {
 public:
  // In creation order: the registry registers a buffer as it is made.
  void RegisterWithController(DbClntPutBuffer* pbuf) override;
  // Wakes every buffer that waits for its turn.
  void UnregisterWithController(DbClntPutBuffer* pbuf) override;
  // With the buffer's lock held, which guards what it holds.
  bool GetFlushPermission(DbClntPutBuffer* pbuf) override;
  // With no lock of ours held: the buffers ahead must still be queued to leave. Returns at once
  // for a buffer that is not registered, which would never become the oldest.
  void GetFlushPermissionBlock(DbClntPutBuffer* pbuf) override;
  void ReturnFlushPermission(DbClntPutBuffer* pbuf) override;
  bool Empty() const override;

 private:
  mutable std::mutex mtx_;
  std::condition_variable cond_;
  std::deque<DbClntPutBuffer*> createdBuffers_;  // Guarded by mtx_; oldest first.
};

}  // namespace vekt::fs
