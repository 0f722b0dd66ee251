// The natives of com.vekt.fs.jni.ZazeRavent that tie fids to paths: Java tells the client the
// path of a fid it knows, or asks for the path of a fid, or of the file or table that owns it.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Java's ints are the fid's unsigned numbers.
Fid FidOf(jint cid, jint cinum, jint uniq) {
  // The casts keep the bits, so numbers above Java's signed range survive the trip: -1 becomes
  // 4294967295, while 5 stays 5.
  return {static_cast<uint32_t>(cid), static_cast<uint32_t>(cinum), static_cast<uint32_t>(uniq)};
}

// Whose path stands for an object of this type: its own, its owner's, or none.
enum class PathOf { kOwn, kOwner, kNone };

// Decides by type first and, for regular files and key-value stores, by subtype as well. A type or
// subtype that is not listed ends in kNone, so a new one gets no path until it is added here.
PathOf WhosePath(const VekClntFileAttr& fattr) {
  switch (fattr.fileType) {
    case FTDirectory:
    case FTFidmap:
    case FTDevice:
    case FTOverflow:
      return PathOf::kOwn;
    // For these the caller goes on with the `parentFid` from the attributes instead of the fid it
    // was given.
    case FTFilelet:
      return PathOf::kOwner;
    case FTRegular:
      switch (fattr.filesubType) {
        // Among regular files this subtype marks the one with a path of its own; the bucket and
        // spill subtypes are reached through their owner.
        case FSTInval:
          return PathOf::kOwn;
        case FSTRegBucket:
        case FSTRegSpill:
        case FSTRegSortedBucket:
          return PathOf::kOwner;
        default:
          return PathOf::kNone;
      }
    case FTKvstore:
      switch (fattr.filesubType) {
        // The table has the path; the maps, tablets, schema, statistics and index tables listed
        // below lead to their owner's.
        case FSTKvTable:
          return PathOf::kOwn;
        case FSTKvTabletMap:
        case FSTKvSchema:
        case FSTKvTablet:
        case FSTKvSegMap:
        case FSTKvSpillMap:
        case FSTKvTableStats:
        case FSTKvIndexTable:
          return PathOf::kOwner;
        default:
          return PathOf::kNone;
      }
    default:
      return PathOf::kNone;
  }
}

jint NewFidPath(JNIEnv* env, jlong clntPtr, jint pCid, jint pCinum, jint pUniq, jobject userInfo,
                jstring path, jboolean forceUpdate) {
  // The enter and exit lines print Java's signed numbers and the failure lines the unsigned fid,
  // so a cid of -1 shows as -1 here and as 4294967295 there.
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI NewFidPath -- %lld.%lld.%lld",
             static_cast<long long>(pCid), static_cast<long long>(pCinum),
             static_cast<long long>(pUniq));
  VekClient* const client = ClientOf(clntPtr);
  // Comes before the user is set, because that step already needs the client.
  if (client == nullptr) return EINVAL;
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  const Fid fid = FidOf(pCid, pCinum, pUniq);
  // Tested apart from an unreadable string so that the trace tells the two cases from each other;
  // both return 22.
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "NewFidPath failed for fid: %llu.%llu.%llu, path: **NULL PATH**",
               VEKT_FID(fid));
    return EINVAL;
  }
  const UtfChars chars(env, path);
  if (Read(env, chars) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "NewFidPath failed for fid: %llu.%llu.%llu, path: %s", VEKT_FID(fid),
               "(nil)");
    return EINVAL;
  }
  // The cache keeps paths for every user, so Java's user name has no part in it.
  client->NewFidPath(fid, chars.get(), forceUpdate == JNI_TRUE);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI NewFidPath -- %lld.%lld.%lld",
             static_cast<long long>(pCid), static_cast<long long>(pCinum),
             static_cast<long long>(pUniq));
  return 0;
}

// Works in two steps: the attributes of the fid tell whose path is wanted, then the client is
// asked for that path. Java gets null for every failure, as the call has no error object to fill.
jstring GetPathFromFid(JNIEnv* env, jlong clntPtr, jstring user, jint pCid, jint pCinum, jint pUniq,
                       jobject userInfo, jboolean useCache, jboolean skipFSCall) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld",
             static_cast<long long>(pCid), static_cast<long long>(pCinum),
             static_cast<long long>(pUniq));
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr || SetThreadUser(env, client, userInfo) != 0) return nullptr;
  const UtfChars username(env, user);
  // A null user is allowed and the call goes on; only a given name that cannot be read ends it.
  if (user != nullptr && Read(env, username) == nullptr) return nullptr;
  const Fid fid = FidOf(pCid, pCinum, pUniq);
  VekClntFileAttr fattr;
  // Needed before any path can be asked for, since the type picks the fid. Neither `useCache` nor
  // `skipFSCall` is passed here; they steer only the path lookup below.
  if (const int err = Positive(client->GetAttr(fid, &fattr))) {
    VEKT_TRACE(JniCommon, Err, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s", VEKT_FID(fid),
               STRERROR(err));
    return nullptr;
  }
  Fid wanted = fid;
  switch (WhosePath(fattr)) {
    case PathOf::kOwn:
      break;
    case PathOf::kOwner:
      wanted = fattr.parentFid;
      // An owner's cid of UINT32_MAX is replaced by the cid of the fid asked about: for 2100.40.7
      // with the parent 4294967295.16.2, the path of 2100.16.2 is looked up.
      if (wanted.cid == UINT32_MAX) wanted.cid = fid.cid;
      break;
    case PathOf::kNone:
      VEKT_TRACE(JniCommon, Err,
                 "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld "
                 ",filesubType %lld",
                 VEKT_FID(fid), static_cast<long long>(fattr.fileType),
                 static_cast<long long>(fattr.filesubType));
      // Guessing a path here would name the wrong object, so the type and subtype go to the trace
      // and Java gets null.
      return nullptr;
  }
  int err = 0;
  const std::optional<std::string> path = client->GetMountPath(
      wanted, username.get(), &err, useCache == JNI_TRUE, skipFSCall == JNI_TRUE);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld",
             static_cast<long long>(pCid), static_cast<long long>(pCinum),
             static_cast<long long>(pUniq));
  // Tested before `c_str()` is taken, as an empty optional has no string to convert.
  if (!path.has_value()) return nullptr;
  jstring result = env->NewStringUTF(path->c_str());
  // NewStringUTF leaves an exception pending when it returns null; clearing it lets Java see a
  // plain null instead of a throw.
  if (result == nullptr) env->ExceptionClear();
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// 0 once the client knows `path` as the fid's; without `forceUpdate` a path it knew stays.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_NewFidPath(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring, jint pCid,
                                                                  jint pCinum, jint pUniq,
                                                                  jobject userInfo, jstring path,
                                                                  jboolean forceUpdate) {
  return kEntry.Run(
      [&] { return NewFidPath(env, clntPtr, pCid, pCinum, pUniq, userInfo, path, forceUpdate); });
}

// The path from the cluster's root, or null. With `skipFSCall` no server is asked for it.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getPathFromFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring user, jint pCid, jint pCinum, jint pUniq,
    jobject userInfo, jboolean useCache, jboolean skipFSCall) {
  return kEntry.Run([&] {
    return GetPathFromFid(env, clntPtr, user, pCid, pCinum, pUniq, userInfo, useCache, skipFSCall);
  });
}

}  // extern "C"
