#include "api/jni/java_vm.h"

#include <atomic>

namespace vekt::fs {
namespace {

constinit std::atomic<JavaVM*> g_jvm = nullptr;

}  // namespace

void SetJavaVm(JavaVM* jvm) { g_jvm = jvm; }
JavaVM* GetJavaVm() { return g_jvm; }

JNIEnv* AttachedEnv() {
  thread_local JNIEnv* env = nullptr;
  JavaVM* jvm = g_jvm;
  if (env != nullptr || jvm == nullptr) return env;
  void* attached = nullptr;
  if (jvm->AttachCurrentThreadAsDaemon(&attached, nullptr) == JNI_OK) {
    env = static_cast<JNIEnv*>(attached);
  }
  return env;
}

}  // namespace vekt::fs
