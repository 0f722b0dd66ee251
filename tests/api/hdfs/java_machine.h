// Starts the virtual machine of the JDK that the build found, for the programs that hand the
// library's Java helpers a real environment.
#pragma once

#include <dlfcn.h>
#include <jni.h>

#include <string>

namespace vekt::test {

// The environment of the calling thread in a new machine with `classpath`, or null.
inline JNIEnv* StartJavaMachine(const char* classpath) {
  // The library's own invocation functions serve no machine, so these come from the machine's.
  void* const jvm = dlopen(VEKT_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (jvm == nullptr) return nullptr;
  using Create = jint (*)(JavaVM**, void**, void*);
  const auto create = reinterpret_cast<Create>(dlsym(jvm, "JNI_CreateJavaVM"));
  std::string path = std::string("-Djava.class.path=") + classpath;
  // The JNI check also watches the signal handlers, and reports a sanitizer's as a warning in the
  // middle of what the tests compare; the handlers are not what is under test.
  JavaVMOption options[] = {{const_cast<char*>(path.c_str()), nullptr},
                            {const_cast<char*>("-Xcheck:jni"), nullptr},
                            {const_cast<char*>("-XX:+AllowUserSignalHandlers"), nullptr}};
  JavaVMInitArgs args = {JNI_VERSION_1_8, 3, options, JNI_FALSE};
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  return create != nullptr && create(&vm, reinterpret_cast<void**>(&env), &args) == 0 ? env
                                                                                      : nullptr;
}

}  // namespace vekt::test
