// A look at every element of a Java object array in one call into the Java machine, for natives
// that must see a large array whole before they act and would otherwise make one JNI call, and
// take one local reference, per element.
#pragma once

#include <jni.h>

namespace vekt::fs {

// The index of the first null among elements 0 to `count` - 1 of `array`, which is not null, or
// `count` when there is none (0 for a count of 0 or less). When `count` passes the array's end
// and every element up to that end is there: -1, with the virtual machine's index exception
// pending for the caller, as asking for the element at the end leaves it. Nothing else is left
// pending: should the Java machine fail the look, the elements are looked at one by one.
jint FirstNullElement(JNIEnv* env, jobjectArray array, jint count);

}  // namespace vekt::fs
