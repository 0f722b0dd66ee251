// The natives of com.vekt.fs.jni.ZazeRavent that describe the caller, open a file by path and
// report the cluster's capacity.

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/result_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/api_user.h"
#include "cluster/zivu/zivu_queries.h"
#include "file/inode/inode.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Fills the object with the identity that the client sends for the user it names. Needs a client,
// and so a started process: EINVAL before that.
jint GetUserInfo(JNIEnv* env, jlong clusterPtr, jobject userInfo) {
  VEKT_TRACE(JniCommon, Debug, "GetUserInfo: Getting info for object %p\n",
             static_cast<const void*>(userInfo));
  if (clusterPtr == 0 || !ProcessStarted()) return EINVAL;
  const UGIFieldsInfo* ids = UGIFieldsInfo::GetInfo(env, userInfo);
  if (ids == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetUserInfo: Unable to decode the java VektUserInfo object");
    return -1;
  }
  VektJniUserInfo user(env, userInfo, ids);
  return apiCommonGetUserInfo(*ClientOf(clusterPtr), &user);
}

jobject OpenFile(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "Open failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  int err = 0;
  InodeRef inode;
  std::string trailPath;
  if (name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "Open failed, invalid path, path name length of 0");
    err = EINVAL;
  } else {
    JniLongTrace(TraceLevel::Debug, " -- Enter JNI Open -- %s", name.get());
    VekClient* const client = ClientOf(clntPtr);
    err = client != nullptr ? SetThreadUser(env, client, userInfo) : -EINVAL;
    if (err == 0) {
      err = client->Open(name.get(), &inode, {.failIfNotRegular = true, .trailpath = &trailPath});
    }
    JniLongTrace(TraceLevel::Debug, "-- Exit JNI Open -- %s, inode %p, err %d", name.get(),
                 static_cast<const void*>(inode.get()), err);
  }
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue, trailPath);
    return nullptr;
  }
  // The hold now belongs to the handle in the object, which the close native gives back.
  return HandOutInodeAttr(env, Classes().inodeAttrClass.load(), std::move(inode));
}

jobject GetStatus(JNIEnv* env, jlong clntPtr) {
  uint64_t capacity = 0, used = 0;
  if (VekClient* const client = ClientOf(clntPtr)) {
    const DiskStatus status = client->GetCidCache().getDiskStatus();
    if (status.capacity && status.used) {
      capacity = *status.capacity;
      used = std::min(*status.used, capacity);
    }
  }
  return createJNIFsStatus(env, capacity, used);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_GetUserInfo(JNIEnv* env, jobject,
                                                                   jlong clusterPtr,
                                                                   jobject userInfo) {
  return kEntry.Run([&] { return GetUserInfo(env, clusterPtr, userInfo); });
}

// Every open is the same: `read_write` is not read.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_open(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring path, jint /*read_write*/,
                                                               jobject errorValue,
                                                               jobject userInfo) {
  return kEntry.Run([&] { return OpenFile(env, clntPtr, path, errorValue, userInfo); });
}

// A failed status request gives an object of zeros.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_getStatus(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  return kEntry.Run([&] { return GetStatus(env, clntPtr); });
}

}  // extern "C"
