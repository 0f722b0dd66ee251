#pragma once

#include <jni.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/intrusive_list.h"

namespace vekt::fs {

// What an asynchronous reply from Java holds until it has been sent: the Java array and its
// elements.
struct JniReplyWA {
  jbyteArray jreplyRef = nullptr;  // A global reference.
  jboolean isCopy = JNI_FALSE;
  iovec iov = {};
  ListLink<JniReplyWA> activeLink;
};

// The reply work areas of the process. Thread-safe.
class JniReplyPool {
 public:
  struct Counts {
    uint64_t activeCount;  // Every work area made since start-up; none is kept for reuse.
    uint64_t availCount;
    uint64_t unitSize;
  };

  static JniReplyPool& Get();

  JniReplyWA* Alloc();
  void Free(JniReplyWA* wa);

  // Releases the spare work areas, of which there are none, and says how many.
  size_t Shrink();

  Counts counts() const;

 private:
  mutable std::mutex availMutex_;  // Guards all that follows.
  IntrusiveList<JniReplyWA, &JniReplyWA::activeLink> active_;
  uint64_t allocCount_ = 0;
};

}  // namespace vekt::fs
