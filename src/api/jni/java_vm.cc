#include "api/jni/java_vm.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vekt::fs {
namespace {

constinit std::atomic<JavaVM*> g_jvm = nullptr;
thread_local JNIEnv* t_env = nullptr;

jint Attach(JavaVM* jvm) {
  void* attached = nullptr;
  const jint err = jvm->AttachCurrentThreadAsDaemon(&attached, nullptr);
  if (err == JNI_OK) t_env = static_cast<JNIEnv*>(attached);
  return err;
}

}  // namespace

void SetJavaVm(JavaVM* jvm) { g_jvm = jvm; }

JNIEnv* AttachedEnv() {
  JavaVM* jvm = g_jvm;
  if (t_env == nullptr && jvm != nullptr) Attach(jvm);
  return t_env;
}

JNIEnv* AttachedEnvOrExit() {
  if (t_env != nullptr) return t_env;
  JavaVM* jvm = g_jvm;
  if (jvm == nullptr) {
    std::fprintf(stderr, "****Cannot retrieve JVM, error %d\n", JNI_ERR);
    _exit(1);
  }
  if (const jint err = Attach(jvm); err != JNI_OK) {
    std::fprintf(stderr, "****Cannot attach thread to JVM, error %d\n", err);
    _exit(2);
  }
  return t_env;
}

}  // namespace vekt::fs
