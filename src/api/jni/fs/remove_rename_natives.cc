// The natives of com.vekt.fs.jni.ZazeRavent that remove an entry and give one a new name. A final
// symbolic link is the object itself. Neither path is followed into another cluster: the lookup's
// 136 goes back to Java with the trail path to the object there. That is why they do not call the
// C API's remove and rename (client/paths/remove_rename.h), which follow such paths, and of which
// the rename also removes a regular file that is in its way; they share only its path split.
//
// A reply of 116 or 2 may come from a server that did the work before the reply was lost and the
// call repeated. Both natives then look afresh: a removed object whose fid is gone, or a renamed
// one found at its destination, counts as done.

#include <jni.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/entry_move.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/fs/remove_target.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

int RemoveAt(JNIEnv* env, VekClient* client, const char* path, bool recursive, jobject userInfo,
             std::string* trailPath) {
  const PathCursor at(client, path);
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  // Java passes absolute paths; one without a name after its last "/" names nothing to remove.
  if (!at.NamesAnEntry()) return EINVAL;
  RemoveTarget target;
  if (const int err = ResolveForRemove(client, at, std::nullopt, trailPath, &target)) return err;

  int err = 0;
  if (target.fattr.isDirectory() && recursive) {
    JniLongTrace(TraceLevel::Debug, "remove: Dir %s, doing recursive rmdir", path);
    err = Positive(client->RmdirsBatched(target.parent, at.leaf()));
  } else if (target.fattr.isDirectory()) {
    JniLongTrace(TraceLevel::Debug, "remove: Dir %s, doing non-recursive rmdir", path);
    err = Positive(client->Rmdir(target.parent, at.leaf()));
  } else {
    JniLongTrace(TraceLevel::Debug, "remove: File %s", path);
    err = Positive(client->Unlink(target.parent, at.leaf()));
  }
  // Only a fid that no longer exists proves that the object went.
  if (StaleOrGone(err) && target.fid.cid != 0) {
    VekClntFileAttr fresh;
    if (Positive(client->GetAttr(target.fid, &fresh)) == ESTALE) {
      VEKT_TRACE(JniCommon, Debug,
                 "remove: The unlink/rmdir RPC returned %i but the target FID %llu.%llu.%llu does "
                 "not exist, considering the unlink/rmdir as successful",
                 err, VEKT_FID(target.fid));
      err = 0;
    }
  }
  if (err != 0) {
    JniLongTrace(TraceLevel::Err, "remove: File %s, rpc error, %s(%d)", path, STRERROR(err), err);
  }
  // A recursive removal that failed part-way, or a removal whose reply was lost, may still have
  // taken names below the path: the caches must not go on answering for them.
  client->PurgeFidCacheEntries({at.path()});
  client->InvalidateInode(target.parent);
  return err;
}

jint Remove(JNIEnv* env, jlong clntPtr, jstring path, jboolean recursive, jobject errorValue,
            jobject userInfo) {
  const UtfChars chars(env, path);
  if (Read(env, chars) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "remove failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return -1;
  }
  const char* const name = chars.get();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI remove -- %s", name);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  int err = 0;
  if (name[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "remove failed, invalid path, path name length of 0");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else {
    err = RemoveAt(env, client, name, recursive == JNI_TRUE, userInfo, &trailPath);
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI remove -- %s", name);
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return err;
}

jint Rename(JNIEnv* env, jlong clntPtr, jstring src, jstring dst, jobject errorValue,
            jobject userInfo) {
  const UtfChars srcChars(env, src);
  const UtfChars dstChars(env, dst);
  const char* const srcp = Read(env, srcChars);
  const char* const dstp = Read(env, dstChars);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  int err = CheckTwoPaths("rename", srcp, dstp);
  if (err == 0 && client == nullptr) err = EINVAL;
  if (err == 0 && (err = SetThreadUser(env, client, userInfo)) == 0) {
    err = MoveEntry(client, PathCursor(client, srcp), PathCursor(client, dstp), {}, &trailPath);
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI rename -- ");
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// 0 or the error, which the error object also holds; -1 when the path cannot be read. `batched`
// changes nothing: `recursive` alone chooses how a directory goes.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_remove(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring path, jboolean recursive,
                                                              jboolean, jobject errorValue,
                                                              jobject userInfo) {
  return kEntry.Run([&] { return Remove(env, clntPtr, path, recursive, errorValue, userInfo); });
}

// Into `dst` under the source's own name when that is a directory, else as `dst`; whether an
// entry already there is replaced is the server's decision. 0 or the error; -1 when a path
// cannot be read.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_rename(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring src, jstring dst,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return kEntry.Run([&] { return Rename(env, clntPtr, src, dst, errorValue, userInfo); });
}

}  // extern "C"
