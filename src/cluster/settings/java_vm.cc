#include "cluster/settings/java_vm.h"

#include <jni.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit std::atomic<JavaVM*> g_jvm = nullptr;

}  // namespace

void InitGlobalJVM(JNIEnv* env) {
  JavaVM* jvm = nullptr;
  if (env == nullptr || g_jvm != nullptr || env->GetJavaVM(&jvm) != JNI_OK) return;
  InitGlobalJVM(jvm);
}

void InitGlobalJVM(JavaVM* jvm) {
  JavaVM* none = nullptr;
  if (jvm != nullptr && g_jvm.compare_exchange_strong(none, jvm)) {
    VEKT_TRACE(Client, Debug, "Global jvm inited");
  }
}

JavaVM* GlobalJVM() { return g_jvm; }

JNIEnv* GetJniEnv() {
  JavaVM* jvm = g_jvm;
  if (jvm == nullptr) return nullptr;
  void* env = nullptr;
  if (const int err = jvm->AttachCurrentThreadAsDaemon(&env, nullptr)) {
    fprintf(stderr, "Failed to attach thread to JVM, error %d\n", err);
    exit(1);
  }
  return static_cast<JNIEnv*>(env);
}

void DetachThread() {
  JavaVM* jvm = g_jvm;
  void* env = nullptr;
  if (jvm == nullptr || jvm->GetEnv(&env, JNI_VERSION_1_8) == JNI_EDETACHED) return;
  if (const int err = jvm->DetachCurrentThread()) {
    fprintf(stderr, "Failed to detach thread from JVM, error %d\n", err);
  }
}

}  // namespace vekt::fs
