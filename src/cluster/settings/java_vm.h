// Lets the library's own threads call into the process's Java VM, if it has one. Any thread.
#pragma once

struct JNIEnv_;

namespace vekt::fs {

// Remembers the VM of `env`. Null, and every call after the first, does nothing.
void InitGlobalJVM(JNIEnv_* env);

// Attaches the calling thread as a daemon; null without a VM. A failure ends the process.
JNIEnv_* GetJniEnv();
void DetachThread();

}  // namespace vekt::fs
