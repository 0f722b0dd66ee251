// The natives of com.vekt.fs.jni.ZazeRavent that open a table for Java, by path or by the text of
// its fid. The handle is a file handle (native_args.h) of the table's inode, which holds one
// reference for Java until the file-close native gives it back; 0 is no table.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "api/common/entry.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/names.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

jlong OpenTable(JNIEnv* env, jlong clntPtr, jstring jpath, jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "OpenTable failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return 0;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI OpenTable -- %s", path);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  InodeRef inode;
  int err = client == nullptr ? EINVAL : SetThreadUser(env, client, userInfo);
  if (err == 0) inode = OpenTableAtPath(*client, path, &trailPath, &err);
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  JniLongTrace(TraceLevel::Debug, "-- Exit JNI OpenTable -- %s, inode %p, err %d", path,
               static_cast<void*>(inode.get()), err);
  return HandOut(std::move(inode));
}

// Failures after the fid text was read reach only the exit line.
jlong OpenTableWithFid(JNIEnv* env, jlong clntPtr, jstring indexFid, jobject errorValue,
                       jobject userInfo) {
  const UtfChars chars(env, indexFid);
  const char* const text = Read(env, chars);
  if (text == nullptr) {
    VEKT_TRACE(JniCommon, Err, "OpenTable failed, could not get indexFid ");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return 0;
  }
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI OpenTable -- %s", text);
  VekClient* const client = ClientOf(clntPtr);
  InodeRef inode;
  int err = client == nullptr ? EINVAL : SetThreadUser(env, client, userInfo);
  FidMsg fid;
  if (err == 0) err = createFidFromStr(text, &fid);
  if (err == 0) {
    inode = client->tableOpener().OpenTableWithFid(Fid(fid), nullptr, &err, false);
    if (err == 0 && !inode) err = EIO;
  }
  VEKT_TRACE(JniCommon, Debug, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", text,
             static_cast<void*>(inode.get()), static_cast<long long>(Positive(err)));
  return HandOut(std::move(inode));
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The handle of the table at `jpath`, or 0 with the error in `errorValue`.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_opentable(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath,
                                                                  jobject errorValue,
                                                                  jobject userInfo) {
  return kEntry.Run([&] { return OpenTable(env, clntPtr, jpath, errorValue, userInfo); });
}

// The handle of the table or index table whose fid `indexFid` writes as "cid.cinum.uniq", or 0.
// `errorValue` is written only when the text cannot be read.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_opentablewithfid(
    JNIEnv* env, jobject, jlong clntPtr, jstring indexFid, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] { return OpenTableWithFid(env, clntPtr, indexFid, errorValue, userInfo); });
}

}  // extern "C"
