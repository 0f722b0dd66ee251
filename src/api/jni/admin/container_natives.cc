// The native of com.vekt.fs.jni.ZazeRavent that names the master server of a container.

#include <jni.h>

#include <string>

#include "api/common/entry.h"
#include "api/jni/admin/master_text.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/error_reporter.h"
#include "client/vek_client.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

jstring ServerForCid(JNIEnv* env, jlong clntPtr, jint cid, jobject errorValue) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getServerForCid -- %lld",
             static_cast<long long>(cid));
  VekClient* const client = ClientOf(clntPtr);
  std::string text;
  const int err =
      client == nullptr ? EINVAL : MasterText(*client, static_cast<uint32_t>(cid), &text);
  jstring result = nullptr;
  if (text.empty()) {
    VEKT_TRACE(JniCommon, Err, "getServerForCid Could not get server info for cid %u",
               static_cast<uint32_t>(cid));
    // A container without a master is no failure of the lookup: nothing is written then.
    FillErrorAndTrailPath(env, err, errorValue);
  } else if ((result = env->NewStringUTF(text.c_str())) == nullptr) {
    env->ExceptionClear();
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getServerForCid -- %lld", static_cast<long long>(cid));
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// "host:port" of the container's master server, or null.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getServerForCid(JNIEnv* env, jobject,
                                                                          jlong clntPtr, jint cid,
                                                                          jobject errorValue) {
  return kEntry.Run([&] { return ServerForCid(env, clntPtr, cid, errorValue); });
}

}  // extern "C"
