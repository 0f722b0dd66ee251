// What the natives of com.vekt.security.JNISecurity share: the error holder that Java passes
// last, and the refusal of an argument. Any thread.
#pragma once

#include <jni.h>

namespace vekt::fs {

// Calls the holder's SetValue with `value`. A null holder, or one whose class lacks
// SetValue(int), is left untouched (traced at ERROR); no Java exception is left pending. 0.
int SetMutableInt(JNIEnv* env, jobject errobj, int value);

// Throws java.lang.IllegalArgumentException with `message`; the native then returns at once.
void ThrowIllegalArgument(JNIEnv* env, const char* message);

}  // namespace vekt::fs
