// Lets the library's own threads call into the process's Java VM, if it has one. Any thread.
#pragma once

struct JNIEnv_;
struct JavaVM_;

namespace vekt::fs {

// Remembers the VM of `env`. Null, and every call after the first, does nothing.
void InitGlobalJVM(JNIEnv_* env);
void InitGlobalJVM(JavaVM_* jvm);
// The one VM of the process that every part of the library uses; null before it is known.
JavaVM_* GlobalJVM();

// Attaches the calling thread as a daemon; null without a VM. A failure ends the process.
JNIEnv_* GetJniEnv();
// Before one of the library's threads ends: a thread that ends attached stays a live thread of the
// VM. Does nothing for a thread that is not attached.
void DetachThread();

}  // namespace vekt::fs
