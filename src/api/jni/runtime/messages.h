// Wire messages that Java hands over or receives as byte arrays.
#pragma once

#include <jni.h>

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

// Whether the whole of `bytes` parses as `message`; false for a null array.
bool ParseFromJava(JNIEnv* env, jbyteArray bytes, google::protobuf::MessageLite* message);

// A new array of the message's serialized size holding it; null (nothing pending) when it cannot
// be made.
jbyteArray SerializeToJava(JNIEnv* env, const google::protobuf::MessageLite& message);

}  // namespace vekt::fs
