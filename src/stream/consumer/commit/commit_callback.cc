/*
 * Hands a commit's partitions and offsets through its callback: installed by pointer, read while
 * the result is reported, freed where a derived CleanUp calls ReleaseFeedsAndOffsets, then
 * forgotten by a reset that frees nothing itself.
 */
#include "stream/consumer/commit/commit_callback.h"

#include "stream/topics/topic_feed.h"

namespace vekt::fs {

void ListenerCommitCallback::SetCommitCallbackFeedsAndOffsets(RunnelTopicFeed** feeds,
                                                              const int64_t* offsets,
                                                              const StringRef* metadatas,
                                                              uint32_t numFeeds) {
  feeds_ = feeds;
  offsets_ = offsets;
  metadatas_ = metadatas;
  numFeeds_ = numFeeds;
  feedsSet_ = true;
}

void ListenerCommitCallback::ResetCommitCallbackFeedsAndOffsets() {
  feeds_ = nullptr;
  offsets_ = nullptr;
  metadatas_ = nullptr;
  numFeeds_ = 0;
  feedsSet_ = false;
}

void ListenerCommitCallback::ReleaseFeedsAndOffsets() {
  // numFeeds_ keeps its old count here, so this null test lets a second call pass without touching
  // freed entries.
  if (feeds_ != nullptr) {
    for (uint32_t i = 0; i < numFeeds_; ++i) delete feeds_[i];
  }
  delete[] feeds_;
  delete[] offsets_;
  feeds_ = nullptr;
  offsets_ = nullptr;
}

void CompleteCommitCallback(JNIEnv_* env, ListenerCommitCallback* callback, int error,
                            bool allowCb) {
  callback->OnCommitCompletion(env, error, allowCb);
  // Read once, so CleanUp is told the same answer that then picks deletion or reset.
  const bool deleteMe = callback->deleteMe();
  callback->CleanUp(env, deleteMe);
  if (deleteMe) {
    delete callback;
  } else {
    callback->ResetCommitCallbackFeedsAndOffsets();
  }
}

}  // namespace vekt::fs
