#include "api/jni/runtime/messages.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <cstdint>

#include "api/jni/jni_holders.h"

namespace vekt::fs {

JavaMessage ReadFromJava(JNIEnv* env, jbyteArray bytes, google::protobuf::MessageLite* message) {
  if (bytes == nullptr) return JavaMessage::kUnavailable;
  const auto parsed = [](bool ok) { return ok ? JavaMessage::kParsed : JavaMessage::kUnparsed; };
  // Nothing to lend for an empty array, which is the message with no field set.
  if (env->GetArrayLength(bytes) == 0) return parsed(message->ParseFromArray(nullptr, 0));
  const ByteElements elements(env, bytes, JNI_ABORT);
  if (!elements.ok()) {
    env->ExceptionClear();
    return JavaMessage::kUnavailable;
  }
  return parsed(message->ParseFromArray(elements.data(), static_cast<int>(elements.size())));
}

jbyteArray SerializeToJava(JNIEnv* env, const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  if (size > INT_MAX) return nullptr;
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (array == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  bool written = size == 0;
  if (!written) {
    // Written in place, with the sizes just computed: the machine copies nothing, and the pin
    // lasts only while pure code fills the array.
    auto* data = static_cast<uint8_t*>(env->GetPrimitiveArrayCritical(array, nullptr));
    if (data != nullptr) {
      written = message.SerializeWithCachedSizesToArray(data) == data + size;
      env->ReleasePrimitiveArrayCritical(array, data, 0);
    }
  }
  if (!written) {
    env->ExceptionClear();
    env->DeleteLocalRef(array);
    return nullptr;
  }
  return array;
}

}  // namespace vekt::fs
