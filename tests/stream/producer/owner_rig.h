// The producer as the send buffers see it, for their tests: the streams client, the flags, the
// size buckets (a ProducerFlushers, or a plain count without one), the topics asked to be
// refreshed, and the completions still running, which it outlives.
#pragma once

#include <condition_variable>
#include <mutex>

#include "stream/producer/flushers.h"
#include "stream/producer/send_buffer.h"

namespace vekt::fs {

class OwnerRig final : public SendBufferOwner {
 public:
  explicit OwnerRig(RunnelClient* client) : client_(client) {}
  // A completion may still be on its way out of a closed buffer.
  ~OwnerRig() {
    std::unique_lock lock(mtx_);
    cv_.wait(lock, [&] { return completions_ == 0; });
  }

  RunnelClient& streams() override { return *client_; }
  bool isChangelog() const override { return false; }
  bool isIdempotent() const override { return idempotent; }
  bool AddSizeAndAdjustBucket(PartitionSendBuffer* sbuf, int sizeDelta) override {
    if (flushers != nullptr) return flushers->AddSizeAndAdjustBucket(sbuf, sizeDelta);
    sbuf->UpdateflushPendingSize(sizeDelta);
    return false;
  }
  void LeaveBuckets(PartitionSendBuffer* sbuf) override {
    if (flushers != nullptr) flushers->LeaveBuckets(sbuf);
  }
  void CheckAndForceFlush(JNIEnv_* env) override {
    if (flushers != nullptr) flushers->CheckAndForceFlush(env);
  }
  void PokeIdleThreadForForceFlush() override {
    if (flushers != nullptr) flushers->PokeIdleThreadForForceFlush();
  }
  void RefreshTopicMetadataForTopic(StringRef, StringRef) override {
    std::lock_guard lock(mtx_);
    ++refreshes_;
  }
  void CompletionStarted() override {
    std::lock_guard lock(mtx_);
    ++completions_;
  }
  void CompletionEnded() override {
    std::lock_guard lock(mtx_);
    --completions_;
    cv_.notify_all();
  }
  uint64_t giveUpAtMicros() const override { return giveUpAt; }

  int refreshes() {
    std::lock_guard lock(mtx_);
    return refreshes_;
  }

  bool idempotent = false;
  ProducerFlushers* flushers = nullptr;
  uint64_t giveUpAt = 0;  // as a closing producer's

 private:
  RunnelClient* const client_;
  std::mutex mtx_;
  std::condition_variable cv_;
  int refreshes_ = 0;
  int completions_ = 0;
};

}  // namespace vekt::fs
