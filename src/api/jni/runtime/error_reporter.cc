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
// Global: the class that declares `error`, found from the first result object that has it. Every
// field is looked up on it, and written only into objects of it or of a class below it.
std::atomic<jclass> g_resultClass = nullptr;
std::mutex g_fieldsMutex;

// The class from `cls` up that declares `error`: the highest whose `error` is the same field, as
// a subclass that declares one of its own hides the other. Takes the local reference `cls`;
// gives a global reference, or null.
jclass Declaring(JNIEnv* env, jclass cls, jfieldID error) {
  for (;;) {
    const jclass super = env->GetSuperclass(cls);
    if (super == nullptr) break;
    const jfieldID above = env->GetFieldID(super, g_error.name, g_error.signature);
    if (above == nullptr) env->ExceptionClear();
    if (above != error) {
      env->DeleteLocalRef(super);
      break;
    }
    env->DeleteLocalRef(cls);
    cls = super;
  }
  const auto global = static_cast<jclass>(env->NewGlobalRef(cls));
  env->DeleteLocalRef(cls);
  if (global == nullptr) env->ExceptionClear();
  return global;
}

// The result class, found from `errorValue` when none is yet; null when there is none.
jclass ResultClass(JNIEnv* env, jobject errorValue) {
  if (const jclass cls = g_resultClass.load(std::memory_order_acquire)) return cls;
  std::lock_guard lock(g_fieldsMutex);
  if (const jclass cls = g_resultClass.load(std::memory_order_relaxed)) return cls;
  const jclass cls = env->GetObjectClass(errorValue);
  if (cls == nullptr) return nullptr;
  const jfieldID error = env->GetFieldID(cls, g_error.name, g_error.signature);
  if (error == nullptr) {
    env->DeleteLocalRef(cls);
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "Result object has no field %s %s", g_error.name, g_error.signature);
    return nullptr;
  }
  // An object with an error field alone, as other classes have, is no result object: taken for
  // one, its class would refuse every real result object after it.
  for (const ResultField* field : {&g_securityPolicyId, &g_filePtr}) {
    if (env->GetFieldID(cls, field->name, field->signature) == nullptr) {
      env->DeleteLocalRef(cls);
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "Result object has no field %s %s", field->name, field->signature);
      return nullptr;
    }
  }
  const jclass declaring = Declaring(env, cls, error);
  g_resultClass.store(declaring, std::memory_order_release);
  return declaring;
}

// The field's id for `errorValue`, or null when the object is null, of another class than the
// result class, or of one that lacks the field.
jfieldID FieldId(JNIEnv* env, jobject errorValue, ResultField& field) {
  if (errorValue == nullptr) return nullptr;
  const jclass cls = ResultClass(env, errorValue);
  if (cls == nullptr) return nullptr;
  if (env->IsInstanceOf(errorValue, cls) != JNI_TRUE) {
    VEKT_TRACE(JniCommon, Err, "Result object of another class: its field %s is not written",
               field.name);
    return nullptr;
  }
  if (const jfieldID id = field.id.load(std::memory_order_acquire)) return id;
  std::lock_guard lock(g_fieldsMutex);
  if (const jfieldID id = field.id.load(std::memory_order_relaxed)) return id;
  const jfieldID id = env->GetFieldID(cls, field.name, field.signature);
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

bool TakesFilePtr(JNIEnv* env, jobject errorValue) {
  return FieldId(env, errorValue, g_filePtr) != nullptr;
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
