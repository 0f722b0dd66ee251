// The natives of com.vekt.fs.jni.ZazeRavent that name the master server of a container and hand
// Java what the cluster's metadata service knows of containers. `getServerForCid` and
// `fetchGNSClusters` take no user of their own: they run as the user that the calling Java thread
// set last, which that thread keeps from one native to the next. `getContainerInfo` sets its own.

#include <jni.h>

#include <cerrno>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/admin/master_text.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "proto/zivu.pb.h"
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

jbyteArray ContainerInfo(JNIEnv* env, jlong clntPtr, jintArray cidArray, jobject errorValue,
                         jobject userInfo) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getContainerInfo -- ");
  VekClient* const client = ClientOf(clntPtr);
  jbyteArray result = nullptr;
  int err = client == nullptr ? EINVAL : SetThreadUser(env, client, userInfo);
  // No ids to read is refused before anything is asked.
  if (err == 0 && cidArray == nullptr) err = EINVAL;
  if (err == 0) {
    const IntElements ids(env, cidArray, JNI_ABORT);
    // An empty array may lend no elements; a failed lending leaves an exception pending, so
    // nothing more is asked of the machine before it is cleared.
    if (!ids.ok() && env->ExceptionCheck()) {
      env->ExceptionClear();
      err = ENOMEM;
    } else {
      std::vector<uint32_t> cids(ids.span().begin(), ids.span().end());
      zivu::ContainerLookupResponse reply;
      if ((err = client->getContainerInfo(cids, &reply)) != 0) {
        VEKT_TRACE(JniCommon, Err, "Failed to get the container info err %u",
                   static_cast<unsigned>(Positive(err)));
      } else {
        result = SerializeToJava(env, reply);
      }
    }
  }
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getContainerInfo -- ");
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

// What the metadata service knows of the containers `cidArray` names, serialized; null after a
// failure.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getContainerInfo(
    JNIEnv* env, jobject, jlong clntPtr, jintArray cidArray, jobject errValue, jobject userInfo) {
  return kEntry.Run([&] { return ContainerInfo(env, clntPtr, cidArray, errValue, userInfo); });
}

// The cluster's group as the metadata service lists it, serialized: a failure is the reply's own
// status and text. The client's list of clusters is brought up to date from it.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_fetchGNSClusters(JNIEnv* env, jobject,
                                                                              jlong clntPtr) {
  return kEntry.Run([&]() -> jbyteArray {
    VekClient* const client = ClientOf(clntPtr);
    if (client == nullptr) return nullptr;
    return SerializeToJava(env, client->GetCGInfoAndUpdateGlobalConf());
  });
}

}  // extern "C"
