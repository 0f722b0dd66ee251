// The native of com.vekt.fs.jni.ZazeRAVNative: whether the role library knows a role. Each call
// loads the library that VEKT_ROLES_LIB_PATH names (or the default one), asks once and unloads it.

#include <jni.h>

#include <cstdlib>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "security/ace/role_resolver.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// A null role is no role.
JNIEXPORT jboolean JNICALL Java_com_vekt_fs_jni_ZazeRAVNative_validateRolePresence(JNIEnv* env,
                                                                                   jclass,
                                                                                   jstring role) {
  return kEntry.Run([&]() -> jboolean {
    const char* path = std::getenv("VEKT_ROLES_LIB_PATH");
    const UtfChars name(env, role);
    if (name.get() == nullptr) {
      env->ExceptionClear();
      return JNI_FALSE;
    }
    RoleResolver resolver(path != nullptr ? path : "");
    return resolver.ValidateRolePresence(name.get()) ? JNI_TRUE : JNI_FALSE;
  });
}

}  // extern "C"
