// The native of com.vekt.fs.jni.ZazeRavent that gives a file a second name. Neither path is
// followed into another cluster: the lookup's 136 and its trail path go back to Java.

#include <jni.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/paths/file_info.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// What follows the last "/", or null without one.
const char* AfterSlash(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : nullptr;
}

// Looks up the source, then works out from what `dst` is where the new name goes. With source
// "/a/f", an existing directory "/b" as destination gives "f" in "/b"; a destination "/b/g" that
// is not found gives "g" in "/b".
int Link(JNIEnv* env, VekClient* client, const char* src, const char* dst, jobject userInfo,
         std::string* trailPath) {
  if (client == nullptr) return EINVAL;
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  Fid srcFid;
  VekClntFileAttr sfattr;
  // The last component is not resolved, so for a symbolic link the link itself gets the second
  // name, not its target. This lookup also fills `sfattr`, which the directory check below depends
  // on.
  if (const int err = client->LookupFid(
          src, &srcFid, {.resolveLast = false, .fattr = &sfattr, .trailpath = trailPath})) {
    JniLongTrace(TraceLevel::Debug, "link: Path %s, LookupFid rpc error = %d", src, Positive(err));
    return err;
  }
  if (sfattr.isDirectory()) {
    JniLongTrace(TraceLevel::Err, "link: Source path is a directory %s, fid = %d.%d.%d", src,
                 static_cast<int>(srcFid.cid), static_cast<int>(srcFid.cinum),
                 static_cast<int>(srcFid.uniq));
    return EISDIR;
  }
  Fid dir;
  VekClntFileAttr dstfattr;
  const char* name = nullptr;
  // The source has been found by now; whatever its lookup left here must not go to Java with a
  // later error about the destination.
  trailPath->clear();
  // Here the last component is resolved, so a symbolic link to a directory counts as that
  // directory. Any failure, not just a missing name, leads to the branch for the parent, whose own
  // lookup then decides the error.
  if (client->LookupFid(dst, &dir, {.resolveLast = true, .fattr = &dstfattr}) == 0) {
    // An existing destination is never replaced: anything but a directory ends the call before the
    // link is made.
    if (!dstfattr.isDirectory()) {
      JniLongTrace(TraceLevel::Err, "link: Destination path exists: %s, fid = %d.%d.%d", dst,
                   static_cast<int>(dir.cid), static_cast<int>(dir.cinum),
                   static_cast<int>(dir.uniq));
      return EEXIST;
    }
    // Into that directory, under the source's own name.
    name = AfterSlash(src) != nullptr ? AfterSlash(src) : AfterSlash(dst);
  } else {
    VekClntFileAttr dfattr;
    if (const int err = GetParentFid(client, dst, &dir, &dfattr)) {
      JniLongTrace(TraceLevel::Err, "link: Path %s, LookupFid rpc error = %d", dst, Positive(err));
      return err;
    }
    if (!dfattr.isDirectory()) {
      JniLongTrace(TraceLevel::Err, "link: Parent path not a directory %s, fid = %d.%d.%d", dst,
                   static_cast<int>(dir.cid), static_cast<int>(dir.cinum),
                   static_cast<int>(dir.uniq));
      return ENOTDIR;
    }
    // For "/b/g" this is "g". A path without a slash gives null and "/b/" gives an empty name; the
    // check below turns both into EINVAL.
    name = AfterSlash(dst);
  }
  // A destination without a name of its own, such as one ending in "/", names nothing to make.
  if (name == nullptr || name[0] == '\0') return EINVAL;
  JniLongTrace(TraceLevel::Debug, "link: name: %s ", name);
  const int err = client->Link(srcFid, dir, name);
  if (err != 0) {
    JniLongTrace(TraceLevel::Err, "link: failed with error code %d from %s <-> %s", Positive(err),
                 src, dst);
  }
  return err;
}

void CreateHardlink(JNIEnv* env, jlong clntPtr, jstring src, jstring dst, jobject errorValue,
                    jobject userInfo) {
  const UtfChars srcChars(env, src);
  const UtfChars dstChars(env, dst);
  const char* const srcp = Read(env, srcChars);
  const char* const dstp = Read(env, dstChars);
  std::string trailPath;
  int err = CheckTwoPaths("link", srcp, dstp);
  if (err == 0) err = Link(env, ClientOf(clntPtr), srcp, dstp, userInfo, &trailPath);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI link -- ");
  // Reached on success too, with `err` 0: the native returns nothing, so `errorValue` is what
  // tells Java the outcome.
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_createHardlink(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring src,
                                                                      jstring dst,
                                                                      jobject errorValue,
                                                                      jobject userInfo) {
  kEntry.Run([&] { CreateHardlink(env, clntPtr, src, dst, errorValue, userInfo); });
}

}  // extern "C"
