// Start-up parameters as a Java caller gives them.
#pragma once

#include <jni.h>

#include "cluster/settings/init_params.h"

namespace vekt::fs {

// Reads the fields of the same names from a Java parameter object. If its class lacks any, that is
// traced and the defaults are returned; no Java exception is left pending.
VekClientInitParams InitParamsFromJava(JNIEnv* env, jobject object);

}  // namespace vekt::fs
