// The natives of com.vekt.fs.jni.ZazeRavent that store and remove the access-control entries of
// what a path names, and that ask which access its caller has. Entries go to the file server one
// per access type, in the order of the types; a merge keeps the stored entries of the types that
// the new set lacks. Entries whose type is missing or unknown are left out.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/thread_user.h"
#include "client/paths/xattr_by_path.h"
#include "client/vek_client.h"
#include "file/namespace/stale_retry.h"
#include "proto/fileserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Resolves the hint path, if any, and the path, then stores `value` as the "ace" attribute; once
// more after a stale answer.
int StoreAces(VekClient& client, const char* path, const char* hintPath, const std::string& value,
              std::string* trailPath) {
  Fid hint;
  Fid fid;
  const auto lookup = [&](const char* at, Fid* found) {
    // Cleared before each lookup so that a retry, or the lookup after the hint's, does not leave
    // an earlier trail behind.
    trailPath->clear();
    const int err = client.LookupFid(at, found, {.trailpath = trailPath});
    if (err != 0) {
      JniLongTrace(TraceLevel::Debug, "setace: File %s, LookupFid rpc error = %d", at,
                   Positive(err));
    }
    return err;
  };
  // Kept apart from err so that a failed lookup is not mistaken for a stale answer. The retried
  // step returns 0 in that case, which ends the retry even for ENOENT, and the real error is
  // picked up afterwards.
  int lookupErr = 0;
  // Both signs are listed because the error may arrive either way round. Only SetXAttr's answer
  // can trigger the second attempt, and the path's cache entry is dropped in between so that the
  // fid is looked up afresh.
  const int err = RetryOnceIfStale(
      {ESTALE, ENOENT, -ESTALE, -ENOENT},
      [&] {
        // The hint is looked up first, and its failure skips the path's lookup. Both are repeated
        // on a retry, which also overwrites lookupErr.
        if ((hintPath != nullptr && (lookupErr = lookup(hintPath, &hint)) != 0) ||
            (lookupErr = lookup(path, &fid)) != 0) {
          return 0;
        }
        return client.SetXAttr(fid, kAceAttribute, value,
                               hintPath != nullptr ? std::optional<Fid>(hint) : std::nullopt);
      },
      [&] { client.DeletePathFromCache(path); });
  if (lookupErr != 0) return lookupErr;
  if (err == 0) {
    // Drops what is cached for the path, so that state from before the write is not used after it.
    client.PurgeFidCacheEntries({std::string_view(path)});
  } else if (Positive(err) == ENOSYS) {
    // ENOSYS gets a message of its own at error level because it can be cured by enabling a
    // feature; other failures are traced only for debugging. The code is returned unchanged in
    // both cases.
    VEKT_TRACE(JniCommon, Err,
               "FileAce feature is not supported. Please enable ZIVU feature - "
               "\"fsrv.feature.fileace.support\"");
  } else {
    JniLongTrace(TraceLevel::Debug, "setace: setxattr failed for file %s, %s(%d)", path,
                 STRERROR(Positive(err)), Positive(err));
  }
  return err;
}

// Checks run as one chain in which each failure sets err and falls through to the common exit,
// which fills errorValue and the trail. Only a path or hint that cannot be read leaves early with
// -1, and errorValue is then not written.
jint SetAce(JNIEnv* env, jlong clntPtr, jstring jpath, jbyteArray jaces, jboolean isSet,
            jstring hintAcePath, jobject errorValue, jobject userInfo) {
  // Must outlive every use of path, which points into the characters this holder has borrowed.
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "setace failed, could not get path");
    return -1;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI setace -- %s", path);
  const UtfChars hintChars(env, hintAcePath);
  const char* const hint = hintAcePath != nullptr ? Read(env, hintChars) : nullptr;
  // A null hint is ambiguous on its own: it is normal when Java passed none, and a failed read
  // when Java passed a string.
  if (hintAcePath != nullptr && hint == nullptr) {
    VEKT_TRACE(JniCommon, Err, "setace failed, could not get hintace path");
    return -1;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  FileACEs faceIn;
  int err = 0;
  if (*path == '\0') {
    VEKT_TRACE(JniCommon, Err, "setace failed, invalid path, path name length of 0");
    err = EINVAL;
  } else if (hint != nullptr && *hint == '\0') {
    VEKT_TRACE(JniCommon, Err,
               "setace failed, invalid hintace path, hintace path name length of 0");
    err = EINVAL;
  } else if (client == nullptr) {
    // Has to precede the SetThreadUser test, which is handed the client. That test assigns err
    // itself, so its empty branch simply carries the error to the exit.
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) != 0) {
  } else if (!ParseFromJava(env, jaces, &faceIn)) {
    VEKT_TRACE(JniCommon, Err, "setace failed, FileACEs could not be parsed.");
    err = EINVAL;
  } else {
    for (int i = 0; i < faceIn.aces_size(); ++i) {
      JniLongTrace(TraceLevel::Debug, "setace %d: accessType %d ace %s", i,
                   static_cast<int>(faceIn.aces(i).accesstype()), faceIn.aces(i).boolexp().c_str());
    }
    // Taken before the merge, which may add stored entries to faceIn, so the trace shows how many
    // Java sent beside how many are stored.
    const int given = faceIn.aces_size();
    // A merge that fails leaves err set and skips the store, so the stored entries are not
    // replaced by an incomplete set.
    if (isSet == JNI_FALSE) err = MergeCurrentFileAces(client, path, &faceIn);
    if (err == 0) {
      const FileACEs face = AcesToStore(faceIn);
      // The whole set is written as one attribute value, so a store replaces everything that was
      // there. That is why a merge must first bring the current entries into faceIn.
      const std::string value = face.SerializeAsString();
      JniLongTrace(TraceLevel::Debug, "setace %s xvalLen %d numAces %d %d", path,
                   static_cast<int>(value.size()), given, face.aces_size());
      err = StoreAces(*client, path, hint, value, &trailPath);
    }
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI setace -- %s", path);
  // Runs on success too, with 0. Java sees the error as positive in errorValue, while the return
  // value keeps the sign it came with.
  FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return err;
}

jint DelAce(JNIEnv* env, jlong clntPtr, jstring jpath, jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "delace failed, could not get path");
    return -1;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  // The frame's own failure trace is switched off because DelAce traces the removal's failure
  // itself.
  const PathFrame frame = {.word = "delace", .traceFailure = false};
  bool lookedUp = false;
  const int err = RunOnPath(frame, env, client, path, userInfo, &trailPath, [&](const Fid& fid) {
    // Set only once the path has resolved and the removal is about to run, so that a failed user
    // or path lookup is not reported below as a failed removexattr.
    lookedUp = true;
    return client->RemoveXAttr(fid, kAceAttribute);
  });
  if (err != 0 && lookedUp) {
    JniLongTrace(TraceLevel::Debug, "delace: removexattr failed for file %s, %s(%d)", path,
                 STRERROR(Positive(err)), Positive(err));
  }
  FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return err;
}

// The granted bits; 0 after a failure, which `errorValue` holds; -1 for an unreadable path.
jint GetUserPermission(JNIEnv* env, jlong clntPtr, jstring jpath, jint accessBitsIn,
                       jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "getuserpermission failed, could not get path");
    return -1;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  // Starts at 0 so that an answer that sets nothing grants nothing.
  uint32_t granted = 0;
  const int err = RunOnPath(
      {.word = "getuserpermission"}, env, client, path, userInfo, &trailPath, [&](const Fid& fid) {
        return client->GetUserPermission(fid, static_cast<uint32_t>(accessBitsIn), &granted);
      });
  // Unlike in SetAce and DelAce, errorValue is written only on failure.
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
    return 0;
  }
  return static_cast<jint>(granted);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Stores the entries of `jaces`, a FileACEs: in place of those stored with `isSet`, else over
// them. 0 or the error; -1 when a path cannot be read.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_setace(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring path, jbyteArray jaces,
                                                              jboolean isSet, jstring hintAcePath,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return kEntry.Run(
      [&] { return SetAce(env, clntPtr, path, jaces, isSet, hintAcePath, errorValue, userInfo); });
}

// 0 or the error; -1 when the path cannot be read.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_delace(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring path, jobject errorValue,
                                                              jobject userInfo) {
  return kEntry.Run([&] { return DelAce(env, clntPtr, path, errorValue, userInfo); });
}

// A result of 0 means either that none of the asked bits is granted or that the call failed, and
// errorValue tells which. Success leaves errorValue untouched, so the caller has to pass it in
// cleared.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_getuserpermission(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jint accessBitsIn, jobject errorValue,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return GetUserPermission(env, clntPtr, path, accessBitsIn, errorValue, userInfo); });
}

}  // extern "C"
