// The natives of com.vekt.fs.jni.ZazeRavent that make directories and symbolic links by path and
// read a link. A path that leads into another cluster is not followed: the natives report 136,
// with the rest of the path in the result object, for Java to go on there.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/namespace/entry_options.h"
#include "file/path/lookup_options.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
// In bytes, without the closing NUL. Mkdirs refuses a longer path with EINVAL, while Readlink cuts
// a longer target to this length.
constexpr size_t kMaxPath = 4095;

// A path split at its last "/"; false for a path without one.
bool Split(std::string_view path, std::string_view* parent, std::string_view* child) {
  // "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "/" alone gives "/" and an empty child.
  // Both results are views into `path`, whose characters must outlive them.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  *parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  *child = path.substr(slash + 1);
  return true;
}

// Makes the directory in one client call that takes the parent and the last name apart, with a
// second try after a stale answer. The positive code is both returned and put into `errorValue`,
// on the early exits too, so the two must be kept the same.
jint Mkdirs(JNIEnv* env, jlong clntPtr, jstring path, jint mask, jint mode, jboolean compress,
            jlong chunkSize, jobject errorValue, jboolean needFid, jboolean createParent,
            jobject userInfo) {
  const UtfChars name(env, path);
  if (name.get() == nullptr) {
    // JNI forbids most calls while an exception is pending, and `env` is used again just below.
    // Java learns of the failure from the code instead.
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "mkdirs failed, could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI mkdirs -- %s", name.get());
  // A view, so dropping slashes only shortens it and `name` keeps the text as Java gave it for the
  // traces. "/a/b//" becomes "/a/b", and "//" becomes "/", since the last character is never
  // dropped.
  std::string_view input = name.get();
  if (input.empty()) {
    VEKT_TRACE(JniCommon, Err, "mkdirs failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return EINVAL;
  }
  // The length counts the slashes at the end too, though they are dropped.
  const bool tooLong = input.size() > kMaxPath;
  while (input.size() > 1 && input.back() == '/') input.remove_suffix(1);
  std::string_view parent, child;
  std::string trailPath;
  Fid fid;
  VekClient* const client = ClientOf(clntPtr);
  int err = 0;
  // The order matters: the client is known to be non-null before SetThreadUser gets it, and Split
  // has filled both parts before they are used. A bare name such as "a" has no slash and ends here
  // with EINVAL.
  if (client == nullptr || tooLong || !Split(input, &parent, &child)) {
    err = EINVAL;
  } else if ((err = Positive(SetThreadUser(env, client, userInfo))) == 0) {
    const MkdirOptions options = {.mask = mask,
                                  .mode = mode,
                                  .compress = compress == JNI_TRUE,
                                  .chunkSize = static_cast<uint64_t>(chunkSize),
                                  .trailpath = &trailPath};
    err = Positive(
        client->TraverseAndCreateDirs(parent, child, options, &fid, createParent == JNI_TRUE));
    // The code is already positive, so a negative ESTALE or ENOENT counts as well. There is one
    // retry, whose answer stands whatever it is. The trail is cleared first, so that nothing from
    // the first try is left in front of the second's.
    if (StaleOrGone(err)) {
      client->DeletePathFromCache(parent);
      trailPath.clear();
      err = Positive(
          client->TraverseAndCreateDirs(parent, child, options, &fid, createParent == JNI_TRUE));
    }
  }
  if (err == 0) {
    JniLongTrace(TraceLevel::Debug,
                 "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %d.%d.%d, "
                 "chunkSize = %d",
                 name.get(), compress == JNI_TRUE ? "true" : "false", static_cast<unsigned>(mask),
                 static_cast<unsigned>(mode), static_cast<int>(fid.cid),
                 static_cast<int>(fid.cinum), static_cast<int>(fid.uniq),
                 static_cast<int>(chunkSize));
  } else if (Expected(err)) {
    VEKT_TRACE(JniCommon, Debug, "mkdirs failed for %s, error %d", name.get(), err);
    // The client was given the parent as its path, so the last name is added for Java to go on
    // with the whole rest: a trail of "x/y" and the child "c" become "x/y/c". The path "/" has an
    // empty child and adds nothing.
    if (err == kCrossClusterPath && !child.empty()) trailPath.append("/").append(child);
  } else {
    VEKT_TRACE(JniCommon, Err, "mkdirs failed for %s, error %d", name.get(), err);
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI mkdirs -- %s", name.get());
  FillErrorAndTrailPath(env, err, errorValue, trailPath, needFid == JNI_TRUE ? &fid : nullptr);
  return err;
}

// Finds or makes the directory that is to hold the link `src`, then creates the link in it with
// `target` as its text. Nothing is returned, so `errorValue` is the only way for the result to
// reach Java, and every way out has to fill it.
void CreateSymlink(JNIEnv* env, jlong clntPtr, jstring target, jstring src, jboolean createParent,
                   jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) {
  const UtfChars localTarget(env, target);
  if (localTarget.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "createsymlink failed, could not get target name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return;
  }
  const UtfChars localSrc(env, src);
  if (localSrc.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "createsymlink failed, could not get link name from java");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI CreateSymlink -- %s -> %s", localSrc.get(),
               localTarget.get());
  const std::string_view link = localSrc.get();
  if (link.empty()) {
    VEKT_TRACE(JniCommon, Err, "createsymlink failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return;
  }
  VekClient* const client = ClientOf(clntPtr);
  // Stays valid for `link` throughout, as the characters belong to `localSrc`. Without a slash
  // there is no parent to work in, and the answer is EINVAL before the thread's user is touched.
  const size_t endSrc = link.rfind('/');
  int err = client == nullptr || endSrc == std::string_view::npos
                ? EINVAL
                : Positive(SetThreadUser(env, client, userInfo));
  std::string trailPath;
  if (err == 0) {
    // For "/a/l" the parent is "/a" and the name "l". For "/l" the part before the slash is empty,
    // so the root is named outright.
    const std::string_view parent = endSrc == 0 ? "/" : link.substr(0, endSrc);
    const std::string_view linkName = link.substr(endSrc + 1);
    // The parent ends in the middle of the link's characters and needs a copy to get its NUL; the
    // end part runs up to the NUL already there, and is shown with its slash.
    JniLongTrace(TraceLevel::Debug, "parent = %s, end = %s", std::string(parent).c_str(),
                 link.data() + endSrc);
    const MkdirOptions options = {.mask = mask,
                                  .mode = mode,
                                  .compress = true,
                                  .chunkSize = static_cast<uint64_t>(chunkSize),
                                  .trailpath = &trailPath};
    // Runs at most twice. The second pass fetches the parent's fid again rather than only
    // repeating createSymlink, because that fid may itself be what was stale.
    for (bool removedStaleEntry = false;;) {
      Fid srcParentFid;
      err = Positive(client->TraverseAndCreateDirs(parent, {}, options, &srcParentFid,
                                                   createParent == JNI_TRUE));
      // A failure to reach the parent is final, even ESTALE or ENOENT; only createSymlink's answer
      // leads to the second pass.
      if (err != 0) {
        if (Expected(err)) {
          VEKT_TRACE(JniCommon, Debug,
                     "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                     localSrc.get(), static_cast<long long>(err));
        } else {
          VEKT_TRACE(JniCommon, Err,
                     "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                     localSrc.get(), static_cast<long long>(err));
        }
        // Taken from the slash on, so "/a/l" adds "/l" to what the client left of the parent's
        // path.
        if (err == kCrossClusterPath) trailPath.append(link.substr(endSrc));
        break;
      }
      err = Positive(client->createSymlink(srcParentFid, localTarget.get(), linkName));
      if (err == 0) break;
      // The flag ends the loop: a second ESTALE or ENOENT falls through to the ERROR line and
      // becomes the result.
      if (StaleOrGone(err) && !removedStaleEntry) {
        client->DeletePathFromCache(link);
        removedStaleEntry = true;
        continue;
      }
      JniLongTrace(TraceLevel::Err, "createsymlink failed for file %s, rpc error %s(%d)",
                   localSrc.get(), STRERROR(err), err);
      break;
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI CreateSymlink -- ");
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
}

// Runs as the thread's user from an earlier native.
jstring Readlink(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue) {
  const UtfChars localPath(env, path);
  if (localPath.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "readlink failed, could not get path name");
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath, target;
  // `resolveLast` stays off, so that the lookup finds the link itself and not what it points to.
  // The frame's exit line is off because the native still has the Java string to make, and traces
  // its exit after that.
  const PathFrame frame = {
      .word = "readlink",
      .rpcErrorWords = true,
      .setUser = false,
      .lookupFailedLine = "readlink: Received LookupFid rpc error for file %s, error = %s",
      .lookupFailedArgs = PathFrame::Args::kPathText,
      .exitLine = false};
  // The lambda uses `client` unchecked: RunOnPath answers EINVAL for a null client before it calls
  // any operation. It may run twice, as the frame's retry is on. The null user goes unused with
  // `setUser` off.
  int err = RunOnPath(frame, env, client, localPath.get(), nullptr, &trailPath,
                      [&](const Fid& fid) { return client->Readlink(fid, &target); });
  jstring result = nullptr;
  if (err == 0) {
    if (target.size() > kMaxPath) target.resize(kMaxPath);
    result = env->NewStringUTF(target.c_str());
    // A null here comes with a pending OutOfMemoryError. It is cleared and turned into ENOMEM, so
    // that `errorValue` can still be filled and Java sees a code with the null string.
    if (result == nullptr) {
      env->ExceptionClear();
      err = ENOMEM;
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI readlink -- ");
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The JVM finds these functions by name, so each must keep matching its Java package, class and
// method; otherwise the first call from Java fails with UnsatisfiedLinkError.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_mkdirs(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring path, jint mask, jint mode,
                                                              jboolean compress, jlong chunkSize,
                                                              jobject errorValue, jboolean needFid,
                                                              jboolean createParent,
                                                              jobject userInfo) {
  return kEntry.Run([&] {
    return Mkdirs(env, clntPtr, path, mask, mode, compress, chunkSize, errorValue, needFid,
                  createParent, userInfo);
  });
}

// `target` comes before `src`, and both are strings, so swapping them would compile and make the
// link the wrong way round.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_createSymlink(
    JNIEnv* env, jobject, jlong clntPtr, jstring target, jstring src, jboolean createParent,
    jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    CreateSymlink(env, clntPtr, target, src, createParent, mask, mode, chunkSize, errorValue,
                  userInfo);
  });
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_readlink(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring path,
                                                                   jobject errorValue) {
  return kEntry.Run([&] { return Readlink(env, clntPtr, path, errorValue); });
}

}  // extern "C"
