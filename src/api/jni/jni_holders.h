// Scoped holders of what JNI lends native code: string characters, array elements and global
// references. Each releases what it holds when it goes out of scope, on the thread that took it.
// A null Java reference gives an empty holder.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vekt::fs {

// The modified UTF-8 characters of a Java string.
class UtfChars {
 public:
  UtfChars(JNIEnv* env, jstring text)
      : env_(env),
        text_(text),
        chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  UtfChars(const UtfChars&) = delete;
  UtfChars& operator=(const UtfChars&) = delete;
  ~UtfChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }

  // Null for a null string, or when the characters could not be had.
  const char* get() const { return chars_; }

 private:
  JNIEnv* const env_;
  const jstring text_;
  const char* const chars_;
};

// The elements of a Java primitive array. `Traits` names the JNI functions of its element type.
template <typename Traits>
class ArrayElements {
 public:
  using Element = typename Traits::Element;
  using Array = typename Traits::Array;

  // `releaseMode` is 0 to copy changes back, or JNI_ABORT.
  ArrayElements(JNIEnv* env, Array array, jint releaseMode = 0)
      : env_(env), array_(array), releaseMode_(releaseMode) {
    if (array == nullptr) return;
    size_ = static_cast<size_t>(env->GetArrayLength(array));
    elements_ = (env->*Traits::Get)(array, &isCopy_);
  }
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;
  ~ArrayElements() {
    if (elements_ != nullptr) (env_->*Traits::Release)(array_, elements_, releaseMode_);
  }

  bool ok() const { return elements_ != nullptr; }
  std::span<Element> span() const { return {elements_, ok() ? size_ : 0}; }
  Element* data() const { return elements_; }
  size_t size() const { return ok() ? size_ : 0; }
  bool isCopy() const { return isCopy_ == JNI_TRUE; }

  // Hands the elements to the caller, who must release them with the same array.
  Element* release() { return std::exchange(elements_, nullptr); }

 private:
  JNIEnv* const env_;
  const Array array_;
  const jint releaseMode_;
  size_t size_ = 0;
  jboolean isCopy_ = JNI_FALSE;
  Element* elements_ = nullptr;
};

struct ByteTraits {
  using Element = jbyte;
  using Array = jbyteArray;
  static constexpr auto Get = &JNIEnv::GetByteArrayElements;
  static constexpr auto Release = &JNIEnv::ReleaseByteArrayElements;
};
struct IntTraits {
  using Element = jint;
  using Array = jintArray;
  static constexpr auto Get = &JNIEnv::GetIntArrayElements;
  static constexpr auto Release = &JNIEnv::ReleaseIntArrayElements;
};
struct LongTraits {
  using Element = jlong;
  using Array = jlongArray;
  static constexpr auto Get = &JNIEnv::GetLongArrayElements;
  static constexpr auto Release = &JNIEnv::ReleaseLongArrayElements;
};
using ByteElements = ArrayElements<ByteTraits>;
using IntElements = ArrayElements<IntTraits>;
using LongElements = ArrayElements<LongTraits>;

// A new Java byte array with a copy of `bytes`, or null with an exception pending.
inline jbyteArray NewByteArray(JNIEnv* env, std::span<const uint8_t> bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (array != nullptr && !bytes.empty()) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
  }
  return array;
}

// A local reference that is deleted with the holder, unless released, or unless a local frame
// that stands frees it (`framed`).
template <typename Ref>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, Ref ref, bool framed = false) : env_(env), ref_(ref), framed_(framed) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  ~LocalRef() {
    if (ref_ != nullptr && !framed_) env_->DeleteLocalRef(ref_);
  }

  Ref get() const { return ref_; }
  Ref release() { return std::exchange(ref_, nullptr); }

 private:
  JNIEnv* const env_;
  Ref ref_;
  const bool framed_;
};

// A local frame: every local reference made while it stands is freed with it at once, in place of
// one DeleteLocalRef each. When the machine has no room for `capacity` references, ok() is false
// and nothing is left pending.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {
    if (!pushed_) env->ExceptionClear();
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }

  bool ok() const { return pushed_; }

 private:
  JNIEnv* const env_;
  const bool pushed_;
};

}  // namespace vekt::fs
