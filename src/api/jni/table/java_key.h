// A Java row key copied into native memory: the bytes and one NUL after them, not counted.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

#include "base/string_ref.h"

namespace vekt::fs {

// A new key holding a copy of the byte[] in field `field` of `object`; a null field gives an
// empty key. Null, nothing pending, when the copy cannot be made. Freed with ReleaseJavaKey.
StringRef* CopyJavaKey(JNIEnv* env, jobject object, jfieldID field);
void ReleaseJavaKey(StringRef* key);

// The bytes of `array` (null for none) into `*bytes`, whose room is reused: its size is the
// array's, a NUL stands after it. False, nothing pending, when the room cannot be had.
bool CopyJavaBytes(JNIEnv* env, jbyteArray array, std::string* bytes);

}  // namespace vekt::fs
