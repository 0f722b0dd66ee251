// An idempotent producer's state for one partition: the producer id the table server granted,
// the next sequence number to give a batch, and the window of numbers that may be in flight. The
// low-water mark moves over an unbroken run of completed numbers only; a completion past a gap
// waits in its flag. Shared by the send buffer and every flush that carries its batches; the last
// reference deletes it. The window fields change under the send buffer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class RunnelClient;

class ProducerInfo {
 public:
  // A grant above this is used as this: keeping fewer batches out than granted is safe.
  static constexpr uint32_t kMaxWindow = 65536;

  ProducerInfo(int32_t producerID, int32_t windowSize);
  ProducerInfo(const ProducerInfo&) = delete;
  ProducerInfo& operator=(const ProducerInfo&) = delete;

  void IncRef();
  void DecRef();

  bool WindowFull() const { return seqNum_ >= windowMinWM_ + windowSize_; }
  // Marks `seq` completed; the number of steps the mark moved.
  int Complete(int32_t seq);
  // A run from `seq` on has failed for good, so the servers will never have `seq`: the id has
  // expired for the partition, and every later number waits in vain.
  void LoseFrom(int32_t seq);
  bool Lost(int32_t seq) const { return seq > lostFrom_.load(std::memory_order_relaxed); }

  const int32_t producerID_;
  int32_t seqNum_ = 0;
  const int32_t windowSize_;
  int32_t windowMinWM_ = 0;
  std::atomic<bool> expired_{false};  // written by a flusher on 127
  bool firstPutPending_ = false;

 private:
  ~ProducerInfo() = default;

  std::atomic<int32_t> ref_{1};
  std::atomic<int32_t> lostFrom_{INT32_MAX};  // the lowest number lost, by any flusher
  std::vector<bool> seqNumState_;
};

// Asks the stream's meta tablet for a producer id, as the client's user: the low 32 bits of the
// granted id and the window. EPROTO for a reply whose window is 0 or does not fit 31 bits; a
// reply's nonzero status is the error; the outputs are written only on success.
[[nodiscard]] int InitProducerID(RunnelClient& client, StringRef streamName, uint32_t* producerID,
                                 uint32_t* windowSize);

}  // namespace vekt::fs
