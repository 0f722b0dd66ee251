// Wire messages that Java hands over or receives as byte arrays.
#pragma once

#include <jni.h>

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

// What became of a Java array read as a message: its bytes could not be had (a null array, or
// elements that the machine could not lend), or they were had and did or did not parse.
enum class JavaMessage { kParsed, kUnavailable, kUnparsed };

// Reads the whole of `bytes` as `message`. A failure to lend the elements leaves no exception
// pending.
[[nodiscard]] JavaMessage ReadFromJava(JNIEnv* env, jbyteArray bytes,
                                       google::protobuf::MessageLite* message);

// Whether the whole of `bytes` parses as `message`; false for a null array.
inline bool ParseFromJava(JNIEnv* env, jbyteArray bytes, google::protobuf::MessageLite* message) {
  return ReadFromJava(env, bytes, message) == JavaMessage::kParsed;
}

// A new array of the message's serialized size holding it; null (nothing pending) when it cannot
// be made.
jbyteArray SerializeToJava(JNIEnv* env, const google::protobuf::MessageLite& message);

}  // namespace vekt::fs
