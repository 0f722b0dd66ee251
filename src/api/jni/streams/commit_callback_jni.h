// The Java consumer's commit callback, seen by the consumer as its commit callback: a completed
// commit is an upcall onComplete with a NativeData of the partitions, their offsets, their
// metadata texts and the commit's code. A synchronous commit completes on the committing thread
// before its native returns; asynchronous and automatic commits on the consumer's threads, as
// java_upcall.h says.
//
// A one-shot adapter (a commit's) owns the partitions, offsets and metadata it was made with
// until its clean-up; the reused one of the automatic commits keeps only its global reference,
// which goes with the consumer.
#pragma once

#include <jni.h>

#include <memory>
#include <string>

#include "base/string_ref.h"
#include "stream/consumer/commit/commit_callback.h"

namespace vekt::fs {

class ListenerCommitCallbackJNI final : public ListenerCommitCallback {
 public:
  // `cbObj` may be null: the completion then only frees. Takes over `feeds` and `offsets` (new[]
  // arrays, and the partitions) and `texts`, which `metadatas` (new[], may be null) points into.
  ListenerCommitCallbackJNI(JNIEnv* env, jobject cbObj, RunnelTopicFeed** feeds, int64_t* offsets,
                            std::unique_ptr<std::string[]> texts, StringRef* metadatas,
                            uint32_t numFeeds, bool deleteMe);
  ~ListenerCommitCallbackJNI() override;

  void OnCommitCompletion(JNIEnv_* env, int error, bool allowCb) override;
  void CleanUp(JNIEnv_* env, bool deleteCBObj) override;

 private:
  jobject callbackObj_ = nullptr;  // a global reference
  jmethodID cbID_ = nullptr;
  std::unique_ptr<std::string[]> texts_;
  std::unique_ptr<StringRef[]> ownMetadatas_;
};

}  // namespace vekt::fs
