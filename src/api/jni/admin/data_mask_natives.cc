// The natives of com.vekt.fs.jni.ZazeRavent that hand Java the catalogue of data masks: all of
// them, one by name, or a mask's name by its id. The catalogue is fixed; nothing is sent.

#include <jni.h>

#include <cerrno>
#include <memory>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/java_caches.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/policy/data_masks.h"
#include "format/mask/data_mask.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// A Java mask of `mask`, or null with the code in `*err` (12, or 22 when the Java class lacks a
// member). `word` names the native in the lines.
jobject JavaMask(JNIEnv* env, const VektDataMask& ids, const datamask& mask, const char* word,
                 int* err) {
  const auto noString = [&] {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "%s failed, could not create java string object", word);
    *err = ENOMEM;
    return nullptr;
  };
  // A failed string leaves an exception pending, so the next is made only after a success.
  const LocalRef<jstring> name(env, env->NewStringUTF(mask.name));
  if (name.get() == nullptr) return noString();
  const LocalRef<jstring> descr(env, env->NewStringUTF(mask.descr));
  if (descr.get() == nullptr) return noString();
  jsize types = 0;
  for (const bool applies : mask.app) types += applies;
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) {
    env->ExceptionClear();
    *err = ENOMEM;
    return nullptr;
  }
  const LocalRef<jclass> stringClassRef(env, stringClass);
  const LocalRef<jobjectArray> app(env, env->NewObjectArray(types, stringClass, nullptr));
  if (app.get() == nullptr) {
    env->ExceptionClear();
    *err = ENOMEM;
    return nullptr;
  }
  jsize at = 0;
  for (size_t type = 0; type < NUM_OF_TYPES; ++type) {
    if (!mask.app[type]) continue;
    const LocalRef<jstring> typeName(env, env->NewStringUTF(TYPE_IDX_TO_STRING_DATAMASK[type]));
    if (typeName.get() == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err,
                 "%s failed, could not create java string object inside string array", word);
      *err = ENOMEM;
      return nullptr;
    }
    env->SetObjectArrayElement(app.get(), at++, typeName.get());
  }
  jobject object = env->NewObject(ids.dataMaskClass, ids.JMID_Ctor, static_cast<jint>(mask.id),
                                  name.get(), descr.get(), app.get());
  if (object == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "%s failed, could not create VektDataMask java object", word);
    *err = ENOMEM;
  }
  return object;
}

// Sets the caller's user, then runs `body(int* err)`; a failure goes to `errorValue` as a
// positive code, and gives null.
template <typename Result, typename Body>
Result WithUser(JNIEnv* env, jlong clntPtr, jobject errorValue, jobject userInfo, Body body) {
  VekClient* const client = ClientOf(clntPtr);
  int err = client == nullptr ? EINVAL : SetThreadUser(env, client, userInfo);
  Result result = err == 0 ? body(&err) : nullptr;
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue);
    return nullptr;
  }
  return result;
}

jobjectArray AllMasks(JNIEnv* env, jlong clntPtr, jobject errorValue, jobject userInfo) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getalldatamasks --");
  jobjectArray result =
      WithUser<jobjectArray>(env, clntPtr, errorValue, userInfo, [&](int* err) -> jobjectArray {
        const VektDataMask* const ids = VektDataMask::GetInfo(env);
        if (ids == nullptr) {
          *err = EINVAL;
          return nullptr;
        }
        const datamask* masks = nullptr;
        size_t count = 0;
        (void)DataMasks::GetAllDataMasks(&masks, &count);
        LocalRef<jobjectArray> array(
            env, env->NewObjectArray(static_cast<jsize>(count), ids->dataMaskClass, nullptr));
        if (array.get() == nullptr) {
          env->ExceptionClear();
          VEKT_TRACE(JniCommon, Err, "getalldatamasks failed, could not create DataMask array");
          *err = ENOMEM;
          return nullptr;
        }
        for (size_t i = 0; i < count; ++i) {
          const LocalRef<jobject> mask(env, JavaMask(env, *ids, masks[i], "getalldatamasks", err));
          if (mask.get() == nullptr) return nullptr;
          env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), mask.get());
        }
        return array.release();
      });
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getalldatamask --");
  return result;
}

jobject OneMask(JNIEnv* env, jlong clntPtr, jstring dmName, jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, dmName);
  const char* const name = Read(env, chars);
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getdatamask --");
  jobject result = WithUser<jobject>(env, clntPtr, errorValue, userInfo, [&](int* err) -> jobject {
    const datamask* mask = nullptr;
    if (name == nullptr || DataMasks::GetDataMask(name, &mask) != 0 || mask == nullptr) {
      VEKT_TRACE(JniCommon, Err, "getdatamask failed, cannot get data mask %s",
                 name != nullptr ? name : "(nil)");
      *err = ENOENT;
      return nullptr;
    }
    const VektDataMask* const ids = VektDataMask::GetInfo(env);
    if (ids == nullptr) {
      *err = EINVAL;
      return nullptr;
    }
    return JavaMask(env, *ids, *mask, "getdatamask", err);
  });
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getdatamask --");
  return result;
}

jstring MaskName(JNIEnv* env, jlong clntPtr, jint id, jobject errorValue, jobject userInfo) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getdatamasknamefromid --");
  jstring result = WithUser<jstring>(env, clntPtr, errorValue, userInfo, [&](int* err) -> jstring {
    const std::unique_ptr<char[]> name(DataMasks::GetDataMaskNameFromId(id));
    if (name == nullptr) {
      VEKT_TRACE(JniCommon, Err, "getdatamasknamefromid failed, cannot find mask name for id %lld",
                 static_cast<long long>(id));
      *err = ENOENT;
      return nullptr;
    }
    jstring text = env->NewStringUTF(name.get());
    if (text == nullptr) {
      env->ExceptionClear();
      *err = ENOMEM;
    }
    return text;
  });
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getdatamasknamefromid --");
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Every mask of the catalogue, in its order; null after a failure, 22 when the Java class of
// masks cannot be used.
JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getalldatamasks(JNIEnv* env, jobject,
                                                                               jlong clntPtr,
                                                                               jobject errorValue,
                                                                               jobject userInfo) {
  return kEntry.Run([&] { return AllMasks(env, clntPtr, errorValue, userInfo); });
}

// The mask of exactly that name; null with 2 for none.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_getdatamask(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring dmName,
                                                                      jobject errorValue,
                                                                      jobject userInfo) {
  return kEntry.Run([&] { return OneMask(env, clntPtr, dmName, errorValue, userInfo); });
}

// The name of the mask with that id; null with 2 for none.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getdatamasknamefromid(
    JNIEnv* env, jobject, jlong clntPtr, jint id, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] { return MaskName(env, clntPtr, id, errorValue, userInfo); });
}

}  // extern "C"
