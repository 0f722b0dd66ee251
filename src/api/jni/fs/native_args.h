// What the file-system natives do alike with what Java hands them: the handles, codes and string
// characters.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "api/jni/fs/file_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "trace/trace.h"

namespace vekt::fs {

class VekClient;

// A client handle is the VekClient's address, as the client natives gave it out. Null for 0; any
// other value is trusted.
inline VekClient* ClientOf(jlong handle) {
  return reinterpret_cast<VekClient*>(static_cast<uintptr_t>(handle));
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

// A native's arguments checked in order up to the first that fails: one that must be given and
// is null, or an array that does not parse whole as its message. The failure has its ERROR line,
// "<word> failed, <what>"; nothing after it is looked at, so a later parse never sees an array
// that an earlier check refused.
//
//   int err = ArgChecks(env, "LookupKV")
//                 .Given(path, "could not get path name ")
//                 .Parses(jkey, &key, "KvStoreKey could not be parsed.")
//                 .err();
class ArgChecks {
 public:
  ArgChecks(JNIEnv* env, const char* word) : env_(env), word_(word) {}

  ArgChecks& Given(const void* arg, const char* missing) {
    if (!failed_ && arg == nullptr) Fail(missing);
    return *this;
  }
  ArgChecks& Parses(jbyteArray bytes, google::protobuf::MessageLite* message,
                    const char* unparsed) {
    if (!failed_ && !ParseFromJava(env_, bytes, message)) Fail(unparsed);
    return *this;
  }
  // The same for an array that may be null, which leaves `*message` empty.
  template <typename Message>
  ArgChecks& ParsesIfGiven(jbyteArray bytes, std::optional<Message>* message,
                           const char* unparsed) {
    if (!failed_ && bytes != nullptr) Parses(bytes, &message->emplace(), unparsed);
    return *this;
  }

  // EINVAL once a check failed, else 0.
  int err() const { return failed_ ? EINVAL : 0; }

 private:
  void Fail(const char* what) {
    failed_ = true;
    VEKT_TRACE(JniCommon, Err, "%s failed, %s", word_, what);
  }

  JNIEnv* const env_;
  const char* const word_;
  bool failed_ = false;
};

}  // namespace vekt::fs
