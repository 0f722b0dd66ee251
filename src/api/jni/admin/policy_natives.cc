// The natives of com.vekt.fs.jni.ZazeRavent that add, set, remove and print the security
// policies of a path and, when asked, of everything below it, and that name policies. The walk is
// the file client's (file/namespace/readdir_iter.h): its result is the first failure, and an entry
// whose set would not change costs no request. A failed user setting is returned as it comes,
// negative.

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/policy_walk.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/java_caches.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/namespace/readdir_iter.h"
#include "file/policy/policy_caches.h"
#include "table/ops/table_admin_ops.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

struct ChangeForm {
  const char* word;
  const char* noPathLine;
  DirEntryCb callback;
};

constexpr ChangeForm kAdd = {
    "addsecuritypolicies", "addsecuritypolicies failed: Could not get name", AddSecurityPoliciesCb};
constexpr ChangeForm kSet = {
    "setsecuritypolicies", "setsecuritypolicies failed: Could not get path", SetSecurityPoliciesCb};
constexpr ChangeForm kRemove = {"removesecuritypolicies",
                                "removesecuritypolicies failed: Could not get path",
                                RemoveSecurityPoliciesCb};

// Runs the walk of `callback` over `path` and traces its failure: 0 or the walk's code.
int Walk(VekClient& client, const char* word, const char* path, DirEntryCb callback, void* arg,
         jboolean recursive) {
  ReaddirIter walk(callback, arg, recursive == 1);
  const int err = walk.ForEachDirEntry(&client, path);
  if (err != 0) {
    JniLongTrace(TraceLevel::Err, "%s failed for dir %s, error = %s(%d)", word, path,
                 STRERROR(Positive(err)), err);
  }
  return err;
}

jint ChangePolicies(const ChangeForm& form, JNIEnv* env, jlong clntPtr, jstring jpath,
                    jintArray jids, jboolean recursive, jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", form.noPathLine);
    return EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, "Enter JNI %s: path %s recursive %s", form.word, path,
               recursive == 1 ? "TRUE" : "FALSE");
  const jsize length = jids != nullptr ? env->GetArrayLength(jids) : 0;
  const bool setsNone = form.callback == SetSecurityPoliciesCb && length == 0;
  if (setsNone) VEKT_TRACE(JniCommon, Debug, "setsecuritypolicies Set composite id 0");
  const IntElements given(env, setsNone ? nullptr : jids, JNI_ABORT);
  std::vector<uint32_t> ids(static_cast<size_t>(length));
  VekClient* const client = ClientOf(clntPtr);
  int err = 0;
  if (*path == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid path, path length of 0", form.word);
    err = EINVAL;
  } else if (!setsNone && length == 0) {
    VEKT_TRACE(JniCommon, Err, "%s, no input policy ids given", form.word);
    err = EINVAL;
  } else if (!setsNone && !given.ok()) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    err = ENOMEM;
  } else if (!setsNone && (err = sortAndCheckDuplicatePolicies(
                               given.data(), static_cast<uint32_t>(length), ids.data())) != 0) {
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    SecurityPoliciesCbArg arg;
    if (!ids.empty()) arg = {ids.data(), static_cast<uint32_t>(ids.size())};
    err = Walk(*client, form.word, path, form.callback, &arg, recursive);
  }
  JniLongTrace(TraceLevel::Debug, "Exit JNI %s: path %s ", form.word, path);
  return err;
}

jint PrintPolicies(JNIEnv* env, jlong clntPtr, jstring jpath, jboolean recursive,
                   jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "printsecuritypolicies failed: Could not get name");
    return EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, "printsecuritypolicies: name %s ", path);
  VekClient* const client = ClientOf(clntPtr);
  if (*path == '\0') {
    VEKT_TRACE(JniCommon, Err, "printsecuritypolicies failed, invalid path, path name length of 0");
    return EINVAL;
  }
  if (client == nullptr) return EINVAL;
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  return Walk(*client, "printsecuritypolicies", path, printPolicy, nullptr, recursive);
}

// The names of the ids in their order, joined by ","; after a failure, those before the id that
// could not be named, and the error in `errorValue`.
jstring PolicyNames(JNIEnv* env, jlong clntPtr, jintArray jids, jobject errorValue,
                    jobject userInfo) {
  const IntElements given(env, jids, JNI_ABORT);
  VekClient* const client = ClientOf(clntPtr);
  jstring result = nullptr;
  int err = 0;
  if (!given.ok()) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    err = EINVAL;
  } else {
    const std::vector<uint32_t> ids(given.span().begin(), given.span().end());
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getsecuritypolicynames -- ");
    if (client == nullptr) {
      err = EINVAL;
    } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
      std::string names;
      uint32_t named = 0;
      err = apiCommonGetSecurityPolicyNames(*client, ids, &names, &named);
      if (err != 0 && named < ids.size()) {
        VEKT_TRACE(JniCommon, Debug, "getsecuritypolicies failed with %s(%lld) for id:%d",
                   STRERROR(Positive(err)), static_cast<long long>(err),
                   static_cast<int>(ids[named]));
      }
      result = env->NewStringUTF(names.c_str());
      if (result == nullptr) env->ExceptionClear();
    }
    VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getsecuritypolicynames -- ");
  }
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue);
  return result;
}

// The policies that the client has learnt, as Java objects; null when it has learnt none.
jobjectArray PolicyInfo(JNIEnv* env, jlong clntPtr, jobject errorValue, jobject userInfo) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getsecuritypolicyinfo --");
  VekClient* const client = ClientOf(clntPtr);
  int err = client == nullptr ? EINVAL : SetThreadUser(env, client, userInfo);
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue);
    return nullptr;
  }
  // One view of the cache, which others fill meanwhile: the array is sized from it.
  const auto known = client->GetPolicyNameCache()->Snapshot();
  if (known.empty()) return nullptr;
  const VektSecurityPolicyFieldsInfo* const ids = VektSecurityPolicyFieldsInfo::GetInfo(env);
  if (ids == nullptr) {
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  LocalRef<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jsize>(known.size()), ids->vektsecpolicyClass, nullptr));
  if (array.get() == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err,
               "getsecuritypolicyinfo failed, could not create VektSecurityInfo array");
    err = ENOMEM;
  }
  for (size_t i = 0; err == 0 && i < known.size(); ++i) {
    const LocalRef<jstring> name(env, env->NewStringUTF(known[i].first.c_str()));
    if (name.get() == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err,
                 "getsecuritypolicyinfo failed, could not create java string object");
      err = ENOMEM;
      break;
    }
    const LocalRef<jobject> policy(env,
                                   env->NewObject(ids->vektsecpolicyClass, ids->JMID_Ctor,
                                                  static_cast<jint>(known[i].second), name.get()));
    if (policy.get() == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err,
                 "getsecuritypolicyinfo failed, could not create VektSecurityInfo java object");
      err = ENOMEM;
      break;
    }
    env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), policy.get());
  }
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue);
    return nullptr;
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getsecuritypolicyinfo --");
  return array.release();
}

// The names between commas, empty ones skipped.
std::vector<std::string_view> SplitNames(std::string_view names) {
  std::vector<std::string_view> split;
  for (size_t at = 0; at <= names.size();) {
    const size_t end = std::min(names.find(',', at), names.size());
    if (end > at) split.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return split;
}

// The ids of the names in their order; after a failure, those of the names before the one that
// could not be resolved, and the error in `errorValue`. Null when there are none.
jintArray PolicyIds(JNIEnv* env, jlong clntPtr, jstring jnames, jobject errorValue,
                    jobject userInfo) {
  const UtfChars chars(env, jnames);
  const char* const names = Read(env, chars);
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getsecuritypolicyids %s -- ",
             names != nullptr ? names : "(nil)");
  VekClient* const client = ClientOf(clntPtr);
  jintArray result = nullptr;
  int err = 0;
  if (names == nullptr || *names == '\0') {
    VEKT_TRACE(JniCommon, Err, "getsecuritypolicies failed, invalid name, name length of 0");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    std::vector<uint32_t> ids;
    err = apiCommonGetSecurityPolicyIds(*client, names, &ids);
    if (err != 0) {
      const std::vector<std::string_view> split = SplitNames(names);
      const std::string failed(ids.size() < split.size() ? split[ids.size()] : "");
      VEKT_TRACE(JniCommon, Debug, "getsecuritypolicies failed for name %s with %s(%lld)",
                 failed.c_str(), STRERROR(Positive(err)), static_cast<long long>(err));
    }
    if (!ids.empty()) {
      result = env->NewIntArray(static_cast<jsize>(ids.size()));
      if (result == nullptr) {
        env->ExceptionClear();
      } else {
        env->SetIntArrayRegion(result, 0, static_cast<jsize>(ids.size()),
                               reinterpret_cast<const jint*>(ids.data()));
      }
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getsecuritypolicyids -- ");
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Each entry's policies become their union with the ids given.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_addsecuritypolicies(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jintArray jsecuritypolicyids,
    jboolean recursive, jobject userInfo) {
  return kEntry.Run([&] {
    return ChangePolicies(kAdd, env, clntPtr, jpath, jsecuritypolicyids, recursive, userInfo);
  });
}

// Each entry's policies become the ids given; none leaves it without policies.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_setsecuritypolicies(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jintArray jsecuritypolicyids,
    jboolean recursive, jobject userInfo) {
  return kEntry.Run([&] {
    return ChangePolicies(kSet, env, clntPtr, jpath, jsecuritypolicyids, recursive, userInfo);
  });
}

// The ids given leave each entry's policies.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_removesecuritypolicies(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jintArray jsecuritypolicyids,
    jboolean recursive, jobject userInfo) {
  return kEntry.Run([&] {
    return ChangePolicies(kRemove, env, clntPtr, jpath, jsecuritypolicyids, recursive, userInfo);
  });
}

// One line on the standard output per entry: its path and its policies' names.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_printsecuritypolicies(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jboolean recursive, jobject userInfo) {
  return kEntry.Run([&] { return PrintPolicies(env, clntPtr, path, recursive, userInfo); });
}

// The names of the ids given, in their order, joined by ",".
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getsecuritypolicynames(
    JNIEnv* env, jobject, jlong clntPtr, jintArray jsecuritypolicyids, jobject errorValue,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return PolicyNames(env, clntPtr, jsecuritypolicyids, errorValue, userInfo); });
}

// Every policy whose name and id the client has learnt; null for none. Nothing is sent.
JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getsecuritypolicyinfo(
    JNIEnv* env, jobject, jlong clntPtr, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] { return PolicyInfo(env, clntPtr, errorValue, userInfo); });
}

// The ids of the policies that `jsecuritypolicynames` names, separated by commas.
JNIEXPORT jintArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getsecuritypolicyids(
    JNIEnv* env, jobject, jlong clntPtr, jstring jsecuritypolicynames, jobject errorValue,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return PolicyIds(env, clntPtr, jsecuritypolicynames, errorValue, userInfo); });
}

}  // extern "C"
