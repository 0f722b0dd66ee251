// The bytes of a java.nio.ByteBuffer between two positions, checked against the buffer: a direct
// buffer is read in place, a heap buffer's bytes are copied out of its backing array. Each buffer
// is asked its own kind. Valid while the buffer object is alive; one thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

class ByteBufferView {
 public:
  // Reads [from, to) of `buffer`. 0, or EINVAL, nothing read and no exception pending, for a null
  // buffer, a direct one without an address or with a negative capacity, a heap one without a
  // backing array, or positions outside the buffer's bytes.
  [[nodiscard]] int Read(JNIEnv* env, jobject buffer, int64_t from, int64_t to);

  // A record's bytes: a direct buffer whole, from its start to its capacity, a heap buffer from its
  // position to its limit. EINVAL as Read, and for a heap buffer whose limit is not above its
  // position.
  [[nodiscard]] int ReadRecord(JNIEnv* env, jobject buffer);

  // A direct buffer whole, a heap buffer's whole backing array. EINVAL as Read.
  [[nodiscard]] int ReadWhole(JNIEnv* env, jobject buffer);

  std::string_view bytes() const { return {data_, size_}; }
  bool direct() const { return direct_; }

 private:
  std::string copy_;
  const char* data_ = "";
  size_t size_ = 0;
  bool direct_ = false;
};

}  // namespace vekt::fs
