// The natives of com.vekt.fs.jni.ZazeRavent that read and change the attributes of what a path
// names.

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/names.h"
#include "client/paths/set_attributes.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The setattr mask bit that says the path is a fid's text. It never reaches the operation.
constexpr jint kPathIsFid = 0x400;
constexpr size_t kMaxLinkTarget = 4095;

jobject Getattr(JNIEnv* env, jlong clntPtr, jstring path, jboolean needSlashVekt, jstring authority,
                jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "getattr failed, could not get name");
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  VekClntFileAttr fattr;
  Fid found;
  std::string trailPath;
  const PathFrame frame = {.word = "getattr", .rpcErrorWords = true, .fattr = &fattr};
  const int err =
      RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, [&](const Fid& fid) {
        found = fid;
        return fattr.isValid() ? 0 : client->GetAttr(fid, &fattr);
      });
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue, trailPath);
    return nullptr;
  }
  // A link's target that cannot be read leaves the status without one.
  std::string target;
  jstring linkTarget = nullptr;
  if (fattr.isSymboliclink() && client->Readlink(found, &target) == 0) {
    if (target.size() > kMaxLinkTarget) target.resize(kMaxLinkTarget);
    linkTarget = env->NewStringUTF(target.c_str());
    if (linkTarget == nullptr) env->ExceptionClear();
  }
  const LocalRef<jstring> sympath(env, linkTarget);
  const UtfChars auth(env, authority);
  VEKT_TRACE(JniCommon, Debug, "threaduid:%u , fattsuid:%u", client->GetThreadLocalUserId(),
             static_cast<unsigned>(fattr.uid));
  return createJNIFileStatus(env, client, path, &fattr, Classes().JNIFileStatusClass.load(),
                             sympath.get(), needSlashVekt == JNI_TRUE, name.get(), Read(env, auth));
}

struct SetattrArgs {
  jint mask;
  jstring user;
  jstring group;
  jlong mtime;
  jlong atime;
  jint mode;
  jshort replication;
  jboolean canCompress;
  jstring compressionName;
  jlong chunkSize;
  jboolean wireSecurityEnabled;
  jboolean audit;
  jboolean diskFlushEnabled;
};

jint Setattr(JNIEnv* env, jlong clntPtr, jstring path, const SetattrArgs& a, jobject errorValue,
             jobject userInfo) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "setattr failed, could not get name");
    return -1;
  }
  VekClient* const client = ClientOf(clntPtr);
  const int32_t mask = a.mask & ~kPathIsFid;
  VekClntFileAttr fattr;
  std::optional<Fid> byFid;
  std::string trailPath;
  const auto prepare = [&] {
    if ((a.mask & kPathIsFid) != 0) {
      FidMsg msg;
      if (const int err = createFidFromStr(name.get(), &msg)) return err;
      byFid = Fid(msg);
    }
    fattr.uid = fattr.gid = -1;
    if (a.user != nullptr) {
      if (const int err = GetUid(env, a.user, &fattr.uid)) return err;
    }
    if (a.group != nullptr) {
      if (const int err = GetGid(env, a.group, &fattr.gid)) return err;
    }
    fattr.compressorType = 0;
    if (a.compressionName != nullptr) {
      if (const int err = GetCompressionId(env, a.compressionName, &fattr.compressorType)) {
        return err;
      }
    }
    // The size and the composite policy have no argument here: a mask that names them would
    // truncate to 0 or clear the policy, so it is refused.
    if ((mask & (TruncateBit | CompositePolicyIdBit)) != 0) return EINVAL;
    if ((mask & AuditBit) != 0) fattr.audit = a.audit == JNI_TRUE;
    fattr.mtime = static_cast<uint64_t>(a.mtime);
    fattr.atime = static_cast<uint64_t>(a.atime);
    fattr.canCompress = a.canCompress == JNI_TRUE;
    fattr.chunkSize = static_cast<uint64_t>(a.chunkSize);
    fattr.replication = a.replication;
    fattr.mode = a.mode;
    fattr.keytype = 0;
    fattr.mask = mask;
    fattr.wireSecurityEnabled = a.wireSecurityEnabled == JNI_TRUE;
    fattr.diskFlushEnabled = a.diskFlushEnabled == JNI_TRUE;
    JniLongTrace(TraceLevel::Debug, "setattr: File %s, uid %d gid %d mask %d mode %o", name.get(),
                 fattr.uid, fattr.gid, mask, static_cast<unsigned>(a.mode));
    return 0;
  };
  // Without an owner, group or mode to send, SetAttr itself refuses a selected -1 with EINVAL.
  const PathFrame frame = {.word = "setattr", .resolveLast = a.mode != -1, .knownFid = &byFid};
  const int err =
      RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, prepare,
                [&](const Fid& fid) { return client->SetAttr(fid, fattr, true, nullptr, true); });
  if (err == 0 && (fattr.uid != -1 || fattr.gid != -1 || fattr.mode != -1)) {
    // Later lookups must see the new owner, group or mode.
    client->RemovePathFromDirentCache(std::nullopt, name.get());
    client->PurgeFidCacheEntries({std::string_view(name.get())});
  }
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return err;
}

// Shrinks a regular file that this client does not hold open; never grows it. No retry.
jint Truncate(JNIEnv* env, jlong cptr, jstring path, jlong newsize, jobject errorValue,
              jobject userInfo) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr || name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "Truncate failed, could not get path name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return EINVAL;
  }
  VekClient* const client = ClientOf(cptr);
  VekClntFileAttr fattr;
  std::string trailPath;
  // Its failures are traced with the fid where they happen, and its exit line carries the fid.
  const PathFrame frame = {.word = "Truncate",
                           .resolveLast = true,
                           .fattr = &fattr,
                           .retry = false,
                           .enterLine = " -- Enter JNI Truncate -- %s ",
                           .lookupFailedLine = "truncate: File %s, LookupFid rpc error = %d",
                           .traceFailure = false,
                           .exitLine = false};
  Fid found;
  const int err =
      RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, [&](const Fid& fid) {
        found = fid;
        if (!fattr.isValid()) {
          if (const int e = client->GetAttr(fid, &fattr)) return e;
        }
        // A negative size is compared as the unsigned number that it is, larger than any file.
        return TruncateFound(client, fid, fattr, static_cast<uint64_t>(newsize));
      });
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI Truncate -- %s %d.%d.%d", name.get(),
               static_cast<int>(found.cid), static_cast<int>(found.cinum),
               static_cast<int>(found.uniq));
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_getattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jboolean needSlashVekt, jstring authority,
    jobject errorValue, jobject userInfo) {
  return kEntry.Run(
      [&] { return Getattr(env, clntPtr, path, needSlashVekt, authority, errorValue, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_setattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jint mask, jstring user, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean canCompress,
    jstring compressionName, jlong chunkSize, jboolean wireSecurityEnabled, jboolean audit,
    jboolean diskFlushEnabled, jobject errorValue, jobject userInfo) {
  const SetattrArgs args = {mask,
                            user,
                            group,
                            mtime,
                            atime,
                            mode,
                            replication,
                            canCompress,
                            compressionName,
                            chunkSize,
                            wireSecurityEnabled,
                            audit,
                            diskFlushEnabled};
  return kEntry.Run([&] { return Setattr(env, clntPtr, path, args, errorValue, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_truncate(JNIEnv* env, jobject, jlong cptr,
                                                                jstring path, jlong newsize,
                                                                jobject errorValue,
                                                                jobject userInfo) {
  return kEntry.Run([&] { return Truncate(env, cptr, path, newsize, errorValue, userInfo); });
}

}  // extern "C"
