// The natives of com.vekt.fs.jni.ZazeRavent that read, list, set and remove the extended
// attributes of what a path names, and those of its access-control entries and the caller's
// permission on it. The "ace" attribute is changed only through setace and delace, which store
// one entry per access type. Replies go to Java whole, serialized. A failure of the operation
// itself is traced at DEBUG; only the permission check's at ERROR.
//
// A read may ask for one copy of the file's container: that read alone goes there, and gives up
// rather than wait for it.

#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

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
#include "proto/fileserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The characters of a name with their length, or none for a null name or a failed read (whose
// exception is cleared).
std::optional<std::string_view> NameOf(JNIEnv* env, const UtfChars& chars) {
  if (Read(env, chars) == nullptr) return std::nullopt;
  return std::string_view(chars.get());
}

// The frame around a read that resolves the path itself (GetXAttr does): the enter line, the
// refusal of an empty path, the caller's user, `read()`, its failure line and the exit line.
template <typename Read>
int RunRead(JNIEnv* env, VekClient* client, const char* word, const char* failedLine,
            const char* path, jobject userInfo, Read read) {
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI %s -- %s", word, path);
  int err = 0;
  if (*path == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid path, path name length of 0", word);
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0 && (err = read()) != 0) {
    JniLongTrace(TraceLevel::Debug, "%s: getxattr failed for file %s, %s(%d)", failedLine, path,
                 STRERROR(Positive(err)), Positive(err));
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI %s -- %s", word, path);
  return err;
}

// An attribute's reply, or the ACE attribute's from one copy of the container (`serverIndex`).
jbyteArray ReadAttribute(JNIEnv* env, jlong clntPtr, jstring jpath, const char* word,
                         std::optional<std::string_view> name, int serverIndex, jobject errorValue,
                         jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get path", word);
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  GetXAttrResponse reply;
  std::string trailPath;
  const int err = RunRead(env, client, word, word, path, userInfo, [&] {
    if (!name) return EINVAL;
    return GetXAttr(client, path, *name, &reply,
                    {.serverIndex = serverIndex, .trailpath = &trailPath});
  });
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
    return nullptr;
  }
  return SerializeToJava(env, reply);
}

// The frame of a change by path: `operation(const Fid&)` after `prepare()`, its failure traced
// as "<failed>failed for file ..." at DEBUG. The code as the failing step gave it.
template <typename Prepare, typename Operation>
int Change(JNIEnv* env, VekClient* client, const char* word, const char* failedLine,
           const char* path, jobject userInfo, std::string* trailPath, Prepare prepare,
           Operation operation) {
  const PathFrame frame = {.word = word, .traceFailure = false};
  const int err = RunOnPath(frame, env, client, path, userInfo, trailPath, prepare, operation);
  if (err != 0 && *path != '\0' && client != nullptr) {
    JniLongTrace(TraceLevel::Debug, "%sfailed for file %s, %s(%d)", failedLine, path,
                 STRERROR(Positive(err)), Positive(err));
  }
  return err;
}

// A change of the attribute `jxname` of what `jpath` names, by `operation(fid, name)`: -1 for a
// path that cannot be read, EINVAL for a name that cannot be or is the ACE attribute's (its
// ERROR line "Invalid xattr: ace, use <aceNative> command to <aceUse> fileace"), after
// `check()`, which may refuse first. The code goes into `errorValue` too.
template <typename Check, typename Operation>
jint ChangeAttribute(JNIEnv* env, jlong clntPtr, jstring jpath, jstring jxname, const char* word,
                     const char* failedLine, const char* aceNative, const char* aceUse,
                     jobject errorValue, jobject userInfo, Check check, Operation operation) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get path", word);
    return -1;
  }
  const UtfChars nameChars(env, jxname);
  const std::optional<std::string_view> name = NameOf(env, nameChars);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  const auto prepare = [&] {
    if (const int err = check(path)) return err;
    if (!name) return EINVAL;
    if (*name == kAceAttribute) {
      VEKT_TRACE(JniCommon, Err, "Invalid xattr: ace, use %s command to %s fileace", aceNative,
                 aceUse);
      return EINVAL;
    }
    return 0;
  };
  const int err = Change(env, client, word, failedLine, path, userInfo, &trailPath, prepare,
                         [&](const Fid& fid) { return operation(*client, fid, *name); });
  FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return err;
}

jint SetXattr(JNIEnv* env, jlong clntPtr, jstring jpath, jstring jxname, jbyteArray jvalue,
              jobject errorValue, jobject userInfo) {
  if (jvalue == nullptr) {
    VEKT_TRACE(JniCommon, Debug, "setxattr failed, value not provided");
    return EINVAL;
  }
  const ByteElements value(env, jvalue, JNI_ABORT);
  // A failed lending is refused below with 12; its exception goes before the machine is asked
  // for anything more.
  if (!value.ok() && env->ExceptionCheck()) env->ExceptionClear();
  return ChangeAttribute(
      env, clntPtr, jpath, jxname, "setxattr", "setxattr: setxattr ", "setace", "set", errorValue,
      userInfo,
      [&](const char* path) {
        JniLongTrace(TraceLevel::Debug, "setxattr %s xvalLen %d", path,
                     static_cast<int>(value.size()));
        return value.ok() ? 0 : ENOMEM;
      },
      [&](VekClient& client, const Fid& fid, std::string_view name) {
        return client.SetXAttr(
            fid, name, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      });
}

jint RemoveXattr(JNIEnv* env, jlong clntPtr, jstring jpath, jstring jxname, jobject errorValue,
                 jobject userInfo) {
  return ChangeAttribute(
      env, clntPtr, jpath, jxname, "removexattr", "removexattr ", "delace", "remove", errorValue,
      userInfo, [](const char*) { return 0; },
      [](VekClient& client, const Fid& fid, std::string_view name) {
        return client.RemoveXAttr(fid, name);
      });
}

jbyteArray ListXattr(JNIEnv* env, jlong clntPtr, jstring jpath, jobject errorValue,
                     jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "listxattr failed, could not get path");
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  ListXAttrResponse reply;
  std::string trailPath;
  const int err = Change(env, client, "listxattr", "listxattr ", path, userInfo, &trailPath,
                         NoPreparation, [&](const Fid& fid) {
                           reply.Clear();
                           return client->ListXAttr(fid, &reply);
                         });
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
    return nullptr;
  }
  return SerializeToJava(env, reply);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// 0 or the error; -1 when the path cannot be read. "ace" is refused: setace stores it.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_setxattr(JNIEnv* env, jobject, jlong clntPtr,
                                                                jstring path, jstring jxname,
                                                                jbyteArray jvalue,
                                                                jobject errorValue,
                                                                jobject userInfo) {
  return kEntry.Run(
      [&] { return SetXattr(env, clntPtr, path, jxname, jvalue, errorValue, userInfo); });
}

// The server's reply, serialized: its status, the value and, for "ace", the entries' fid.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getxattr(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring path,
                                                                      jstring jxname,
                                                                      jobject errorValue,
                                                                      jobject userInfo) {
  return kEntry.Run([&]() -> jbyteArray {
    const UtfChars nameChars(env, jxname);
    return ReadAttribute(env, clntPtr, path, "getxattr", NameOf(env, nameChars), -1, errorValue,
                         userInfo);
  });
}

// The names the server lists, "ace" among them, in its reply serialized.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_listxattr(JNIEnv* env, jobject,
                                                                       jlong clntPtr, jstring path,
                                                                       jobject errorValue,
                                                                       jobject userInfo) {
  return kEntry.Run([&] { return ListXattr(env, clntPtr, path, errorValue, userInfo); });
}

// 0 or the error; -1 when the path cannot be read. "ace" is refused: delace removes it.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_removexattr(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring path,
                                                                   jstring jxname,
                                                                   jobject errorValue,
                                                                   jobject userInfo) {
  return kEntry.Run([&] { return RemoveXattr(env, clntPtr, path, jxname, errorValue, userInfo); });
}

// The "ace" attribute's reply, from copy `serveridx` of the container when it is 0 or more.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getace(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring path,
                                                                    jobject errorValue,
                                                                    jobject userInfo,
                                                                    jint serveridx) {
  return kEntry.Run([&] {
    return ReadAttribute(env, clntPtr, path, "getace", kAceAttribute, serveridx, errorValue,
                         userInfo);
  });
}

}  // extern "C"
