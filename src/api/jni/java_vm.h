// The Java virtual machine of the process, as the start-up natives found it. Any thread.
#pragma once

#include <jni.h>

namespace vekt::fs {

void SetJavaVm(JavaVM* jvm);

// The environment of the calling thread, which is attached for good if it was not; null without a
// virtual machine or if attaching fails.
JNIEnv* AttachedEnv();

// The same for a thread that must reach Java, as the RPC thread that delivers a Java caller's
// reply: without the machine that caller would wait for ever, so the process ends, with status 1
// when there is no virtual machine and 2 when attaching fails.
JNIEnv* AttachedEnvOrExit();

}  // namespace vekt::fs
