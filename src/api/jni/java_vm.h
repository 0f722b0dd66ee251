// The Java virtual machine of the process, as the start-up natives found it. Any thread.
#pragma once

#include <jni.h>

namespace vekt::fs {

void SetJavaVm(JavaVM* jvm);
JavaVM* GetJavaVm();  // Null before the first start-up native.

// The environment of the calling thread, which is attached for good if it was not; null without a
// virtual machine or if attaching fails.
JNIEnv* AttachedEnv();

}  // namespace vekt::fs
