#include "api/jni/runtime/error_reporter.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "cluster/fid.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

struct ResultField {
  const char* name;
  const char* signature;
  std::atomic<jfieldID> id = nullptr;
};

// In the order of their lookup. A field that is not found is looked for again at the next call.
ResultField g_error = {"error", "I"};
ResultField g_securityPolicyId = {"securityPolicyId", "I"};
ResultField g_filePtr = {"fileptr", "J"};
ResultField g_fid = {"fid", "Ljava/lang/String;"};
ResultField g_trailPath = {"trailpath", "Ljava/lang/String;"};
std::mutex g_fieldsMutex;

jfieldID FieldId(JNIEnv* env, jobject errorValue, ResultField& field) {
  if (const jfieldID id = field.id.load(std::memory_order_acquire)) return id;
  if (errorValue == nullptr) return nullptr;
  std::lock_guard lock(g_fieldsMutex);
  if (const jfieldID id = field.id.load(std::memory_order_relaxed)) return id;
  const jclass cls = env->GetObjectClass(errorValue);
  if (cls == nullptr) return nullptr;
  const jfieldID id = env->GetFieldID(cls, field.name, field.signature);
  env->DeleteLocalRef(cls);
  if (id == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "Result object has no field %s %s", field.name, field.signature);
    return nullptr;
  }
  field.id.store(id, std::memory_order_release);
  return id;
}

void SetString(JNIEnv* env, jobject errorValue, ResultField& field, const char* text) {
  const jfieldID id = FieldId(env, errorValue, field);
  if (id == nullptr) return;
  const jstring value = env->NewStringUTF(text);
  if (value == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->SetObjectField(errorValue, id, value);
  env->DeleteLocalRef(value);
}

}  // namespace

void SetErrorField(JNIEnv* env, jobject errorValue, int error) {
  if (errorValue == nullptr) return;
  if (const jfieldID id = FieldId(env, errorValue, g_error)) {
    env->SetIntField(errorValue, id, error < 0 ? -error : error);
  }
}

void SetFilePtrField(JNIEnv* env, jobject errorValue, jlong fileptr) {
  if (errorValue == nullptr) return;
  if (const jfieldID id = FieldId(env, errorValue, g_filePtr)) {
    env->SetLongField(errorValue, id, fileptr);
  }
}

void FillExtendedErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue,
                                   const std::string& trailPath, const Fid* fid,
                                   int securityPolicyId) {
  if (errorValue == nullptr) return;
  if (error != 0) {
    SetErrorField(env, errorValue, error);
    if (const jfieldID id = FieldId(env, errorValue, g_securityPolicyId)) {
      env->SetIntField(errorValue, id, securityPolicyId);
    }
    if (error == kCrossClusterPath && !trailPath.empty()) {
      SetString(env, errorValue, g_trailPath, trailPath.c_str());
    }
  }
  if (fid != nullptr) {
    char text[3 * 10 + 2 + 1];
    std::snprintf(text, sizeof(text), "%u.%u.%u", fid->cid, fid->cinum, fid->uniq);
    SetString(env, errorValue, g_fid, text);
  }
}

}  // namespace vekt::fs
