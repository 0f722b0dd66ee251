// What the file-system natives do alike with what Java hands them: the handles, codes and string
// characters.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"

namespace vekt::fs {

class Inode;
class VekClient;

// A client handle is the VekClient's address, a file handle the open file's Inode's, as the open
// natives gave them out. Null for 0; any other value is trusted.
inline VekClient* ClientOf(jlong handle) {
  return reinterpret_cast<VekClient*>(static_cast<uintptr_t>(handle));
}
inline Inode* InodeOf(jlong handle) {
  return reinterpret_cast<Inode*>(static_cast<uintptr_t>(handle));
}

// Codes go to Java positive.
inline int Positive(int err) { return err < 0 ? -err : err; }

// Failures that belong to the caller's view of the tree rather than to this client, traced at
// DEBUG: 136 is a path into another cluster, the other two come from the namespace services.
inline bool Expected(int err) { return err == kCrossClusterPath || err == 20024 || err == 10019; }

// The answers after which a path native drops the path from the caches and tries once more.
inline bool StaleOrGone(int err) { return err == ESTALE || err == ENOENT; }

// The characters, or null with the failed read's exception cleared.
inline const char* Read(JNIEnv* env, const UtfChars& chars) {
  if (chars.get() == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return chars.get();
}

// The characters of two strings, each null for a null string or a failed read. The second is
// read only when the first was null or could be read: after a failed read the native gives up
// at once, asking the machine for nothing more.
class UtfPair {
 public:
  UtfPair(JNIEnv* env, jstring first, jstring second)
      : firstChars_(env, first), first_(Read(env, firstChars_)) {
    if (first != nullptr && first_ == nullptr) return;
    secondChars_.emplace(env, second);
    second_ = Read(env, *secondChars_);
  }
  UtfPair(const UtfPair&) = delete;
  UtfPair& operator=(const UtfPair&) = delete;

  const char* first() const { return first_; }
  const char* second() const { return second_; }

 private:
  const UtfChars firstChars_;
  const char* const first_;
  std::optional<UtfChars> secondChars_;
  const char* second_ = nullptr;
};

}  // namespace vekt::fs
