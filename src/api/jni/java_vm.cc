/*
 * Gives native threads their JNI environment, attaching a thread to the process's VM on first need
 * and keeping the result per thread, so later calls skip the VM.
 */
#include "api/jni/java_vm.h"

#include <unistd.h>

#include <cstdio>

#include "cluster/settings/java_vm.h"

namespace vekt::fs {
namespace {

thread_local JNIEnv* t_env = nullptr;

jint Attach(JavaVM* jvm) {
  void* attached = nullptr;
  const jint err = jvm->AttachCurrentThreadAsDaemon(&attached, nullptr);
  // Stored only on success, so after a failure the next call tries again.
  if (err == JNI_OK) t_env = static_cast<JNIEnv*>(attached);
  return err;
}

}  // namespace

// The process has one VM; the first one named stays.
void SetJavaVm(JavaVM* jvm) { InitGlobalJVM(jvm); }

JNIEnv* AttachedEnv() {
  JavaVM* jvm = GlobalJVM();
  if (t_env == nullptr && jvm != nullptr) Attach(jvm);
  return t_env;
}

JNIEnv* AttachedEnvOrExit() {
  if (t_env != nullptr) return t_env;
  JavaVM* jvm = GlobalJVM();
  if (jvm == nullptr) {
    std::fprintf(stderr, "****Cannot retrieve JVM, error %d\n", JNI_ERR);
    // _exit runs no atexit handlers or static destructors.
    _exit(1);
  }
  if (const jint err = Attach(jvm); err != JNI_OK) {
    std::fprintf(stderr, "****Cannot attach thread to JVM, error %d\n", err);
    _exit(2);
  }
  return t_env;
}

}  // namespace vekt::fs
