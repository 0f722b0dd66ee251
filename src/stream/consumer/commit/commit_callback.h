// The application's commit callback: told how a commit ended, with the partitions and offsets it
// covered. The C and Java faces derive from it. Not counted: a one-shot callback (`deleteMe`) is
// deleted by the commit that completes it; the consumer's own auto-commit callback is reused by
// every automatic commit and deleted with the consumer.
//
// The partitions and offsets are new[] arrays and each partition a new RunnelTopicFeed, owned by
// the callback once installed; CleanUp gives them back (ReleaseFeedsAndOffsets does that). The
// metadata array is its creator's. A callback is completed by one thread at a time.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "stream/consumer/feed/feed_identity.h"  // the callbacks' copies

struct JNIEnv_;

namespace vekt::fs {

class RunnelTopicFeed;

class ListenerCommitCallback {
 public:
  // With `numFeeds` 0 the commit that completes the callback installs what it covered.
  ListenerCommitCallback(RunnelTopicFeed** feeds, const int64_t* offsets,
                         const StringRef* metadatas, uint32_t numFeeds, bool deleteMe)
      : feeds_(feeds),
        offsets_(offsets),
        metadatas_(metadatas),
        numFeeds_(numFeeds),
        feedsSet_(numFeeds != 0),
        deleteMe_(deleteMe) {}
  virtual ~ListenerCommitCallback() = default;
  ListenerCommitCallback(const ListenerCommitCallback&) = delete;
  ListenerCommitCallback& operator=(const ListenerCommitCallback&) = delete;

  // The commit's result, 0 or an errno value. `allowCb` false: the consumer is closed and no
  // longer admits the application's callbacks.
  virtual void OnCommitCompletion(JNIEnv_* env, int error, bool allowCb) = 0;
  // Releases what the callback holds for this completion.
  virtual void CleanUp(JNIEnv_* env, bool deleteMe) = 0;

  void SetCommitCallbackFeedsAndOffsets(RunnelTopicFeed** feeds, const int64_t* offsets,
                                        const StringRef* metadatas, uint32_t numFeeds);
  void ResetCommitCallbackFeedsAndOffsets();

  bool feedsSet() const { return feedsSet_; }
  bool deleteMe() const { return deleteMe_; }
  RunnelTopicFeed* const* feeds() const { return feeds_; }
  const int64_t* offsets() const { return offsets_; }
  const StringRef* metadatas() const { return metadatas_; }
  uint32_t numFeeds() const { return numFeeds_; }

 protected:
  // Deletes the installed partitions and both arrays.
  void ReleaseFeedsAndOffsets();

 private:
  RunnelTopicFeed** feeds_;
  const int64_t* offsets_;
  const StringRef* metadatas_;
  uint32_t numFeeds_;
  bool feedsSet_;
  const bool deleteMe_;
};

// How every commit path finishes with a callback, with no lock of the consumer held: the result
// is reported, the callback cleans up, and a one-shot callback is deleted while a reused one is
// emptied for the next commit.
void CompleteCommitCallback(JNIEnv_* env, ListenerCommitCallback* callback, int error,
                            bool allowCb);

}  // namespace vekt::fs
