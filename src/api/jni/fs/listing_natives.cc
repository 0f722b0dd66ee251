// The directory listing of the Java file-system client: one file status object per entry, with
// the entry's full path and, for a symbolic link, its target.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/names.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/namespace/listing_options.h"
#include "file/path/lookup_options.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
// The longest path in bytes, without the terminating null. An entry's path beyond it fails the
// whole listing, while a link's target beyond it is only cut.
constexpr size_t kMaxPath = 4095;

// The directory that `path` names. A fid path names its fid, or what the rest of it leads to from
// there; any other path is walked from the root.
int FindDirectory(VekClient& client, const char* path, Fid* dir, std::string* trailPath) {
  if (const std::optional<FidPath> fidPath = getFidFromName(path, static_cast<int>(strlen(path)))) {
    // A rest of "/" is only a slash after the fid, so both cases are answered without a lookup.
    if (fidPath->rest.empty() || fidPath->rest == "/") {
      *dir = fidPath->fid;
      return 0;
    }
    return Positive(
        client.LookupFid(fidPath->rest, dir, {.startFid = fidPath->fid, .trailpath = trailPath}));
  }
  return Positive(client.LookupFid(path, dir, {.trailpath = trailPath}));
}

// The target of the symbolic link `name` of directory `dir`, at `path`, or null; the link is
// read, not followed. It is found from the directory's fid, so a listing by fid path finds it
// too. A link whose target cannot be had is listed without one, and fails nothing else.
jstring LinkTarget(JNIEnv* env, VekClient& client, const Fid& dir, const char* name,
                   const std::string& path) {
  Fid link;
  if (const int err =
          Positive(client.LookupFid(name, &link, {.startFid = dir, .resolveLast = false}))) {
    JniLongTrace(TraceLevel::Debug, "readdirplus: LookupFid rpc failed for dir %s, error = %d",
                 path.c_str(), err);
    return nullptr;
  }
  std::string target;
  // Readlink works on the link's own fid, which the lookup above gave because it left the last
  // component unresolved.
  if (client.Readlink(link, &target) != 0) return nullptr;
  if (target.size() > kMaxPath) target.resize(kMaxPath);
  jstring text = env->NewStringUTF(target.c_str());
  // A failed NewStringUTF leaves an exception pending, and the caller goes on to make more JNI
  // calls for this entry and the next ones, so it is cleared here.
  if (text == nullptr) env->ExceptionClear();
  return text;
}

// Reads the directory into native records first, then turns them one by one into Java objects at
// the same index. A single object that cannot be made leaves a null slot, but a path that is too
// long discards the whole array.
jobjectArray Readdirplus(JNIEnv* env, jlong clntPtr, jstring path, jboolean showVols,
                         jboolean needSlashVekt, jboolean showHidden, jstring authority,
                         jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "readdirplus failed: Could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  jobjectArray answer = nullptr;
  DirRecords fattrs;
  Fid dir;
  const ReaddirOptions options = {.showVols = showVols == JNI_TRUE,
                                  .showHidden = showHidden == JNI_TRUE,
                                  .dontCacheFids = true,
                                  .needsChildAttrs = true};
  const PathFrame frame = {
      .word = "readdirplus",
      .lookup = FindDirectory,
      .lookupFailedLine = "readdirplus: LookupFid rpc failed for dir %s, error = %d",
      .failedLine = "readdirplus failed for dir %s, error = %s(%d)",
      .exitLine = false};
  // The fid is kept in `dir` because link targets are looked up from it after the read. Clearing
  // the records first keeps those of an earlier read from mixing with these, should the frame call
  // this again.
  int err = RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, [&](const Fid& fid) {
    dir = fid;
    fattrs.clear();
    return client->Readdir(fid, name.get(), &fattrs, options);
  });
  if (err == 0) {
    // An empty directory gives an array of length 0, so Java can tell it from a failure, which
    // gives null.
    answer = env->NewObjectArray(static_cast<jsize>(fattrs.size()),
                                 Classes().JNIFileStatusClass.load(), nullptr);
    if (answer == nullptr) {
      env->ExceptionClear();
      JniLongTrace(TraceLevel::Err,
                   "readdirplus failed, could not create new object array for dir %s", name.get());
    }
  }
  // Without an array there is no object to put the authority in, so the string is not read.
  const UtfChars auth(env, answer != nullptr ? authority : nullptr);
  if (env->ExceptionCheck()) env->ExceptionClear();
  const std::string_view directory = name.get();
  // Avoids a double slash: "/a" with entry "b" gives "/a/b", and "/" with "b" gives "/b".
  const bool slashed = !directory.empty() && directory.back() == '/';
  for (size_t i = 0; answer != nullptr && i < fattrs.size(); ++i) {
    VekClntFileAttr& entry = *fattrs[i];
    const std::string prefix = std::string(directory) + (slashed ? "" : "/") + entry.name;
    // With a directory of 4000 bytes that has no final slash, a name of 94 bytes makes 4095 and
    // passes, while one of 95 makes 4096 and fails.
    if (prefix.size() > kMaxPath) {
      JniLongTrace(TraceLevel::Err,
                   "readdirplus failed, path too long in dir %u.%u.%u for entry %s", dir.cid,
                   dir.cinum, dir.uniq, entry.name);
      err = ENAMETOOLONG;
      // The objects stored so far go with the array, so Java gets either the whole listing or
      // ENAMETOOLONG, never a part of it.
      env->DeleteLocalRef(answer);
      answer = nullptr;
      break;
    }
    // This string, the target and the status object are held per turn, so a long directory does
    // not pile up local references until the native returns.
    const LocalRef pathStr(env, env->NewStringUTF(prefix.c_str()));
    if (pathStr.get() == nullptr) env->ExceptionClear();
    JniLongTrace(TraceLevel::Debug, "readdirplus: name = %s, type = %d, Creating JNIFileStatus obj",
                 prefix.c_str(), static_cast<int>(entry.fileType));
    // Each symbolic link costs a lookup and a Readlink of its own; other types cost no further
    // request here.
    const LocalRef target(env, entry.fileType == FTSymlink
                                   ? LinkTarget(env, *client, dir, entry.name, prefix)
                                   : nullptr);
    VEKT_TRACE(JniCommon, Debug, "threaduid:%u , fattsuid:%u", client->GetThreadLocalUserId(),
               static_cast<uint32_t>(entry.uid));
    const LocalRef status(
        env,
        createJNIFileStatus(env, client, pathStr.get(), &entry, Classes().JNIFileStatusClass.load(),
                            target.get(), needSlashVekt == JNI_TRUE, prefix.c_str(), auth.get()));
    if (status.get() == nullptr) {
      JniLongTrace(TraceLevel::Err,
                   "readdirplus failed, could not create JNIFileStatus object for %s",
                   prefix.c_str());
    }
    env->SetObjectArrayElement(answer, static_cast<jsize>(i), status.get());
    // Frees the record once its object is made, so memory does not hold all records beside all
    // objects. `entry` refers to this record, so nothing in the turn may use it after this line.
    fattrs[i].reset();
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI readdirplus -- %s", name.get());
  // Reports success as well as failure: `err` is the outcome of the read, or ENAMETOOLONG from the
  // loop.
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return answer;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_readdirplus(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jboolean showVols, jboolean needSlashVekt,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return Readdirplus(env, clntPtr, path, showVols, needSlashVekt, showHidden, authority,
                       errorValue, userInfo);
  });
}

}  // extern "C"
