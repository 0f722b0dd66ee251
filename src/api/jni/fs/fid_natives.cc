// The natives of com.vekt.fs.jni.ZazeRavent that reach a file or a tree by fid text rather than
// by path: they open a file whose fid (or whose directory's fid) the caller knows, seeding the
// container cache with the servers it names, and remove a tree below a directory.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/fs/java_servers.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/result_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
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

// Shared by the three exported functions at the end, each of which hands its work to Run as a
// lambda.
constexpr Entry kEntry = {Module::JniCommon};

// The fid of `text`, or 22.
int ParseFid(const char* text, Fid* fid) {
  // Parsing goes into a message of its own, so `*fid` is left as it was when the text is no fid.
  FidMsg msg;
  if (const int err = createFidFromStr(text, &msg)) return err;
  *fid = Fid(msg);
  return 0;
}

// The Java attributes of an opened file, which then holds the inode.
jobject Handed(JNIEnv* env, InodeRef inode) {
  // Ownership moves on from here, and this frame keeps no reference. The open functions call this
  // after an error as well, with whatever their `inode` holds then, which is a default-made
  // reference if no open was tried.
  return HandOutInodeAttr(env, Classes().inodeAttrClass.load(), std::move(inode));
}

// Collects the outcome in `err` and reports it once near the end. Each step runs only while `err`
// is 0, so the first failure is the one Java sees and no open is sent after it.
jobject OpenFidWithParams(JNIEnv* env, jlong clntPtr, jstring fidname, jobjectArray ips,
                          jintArray ports, jlong chunkSize, jlong fileSize, jobject errorValue,
                          jobject userInfo) {
  // Lives until the function returns, because the client is handed `servers.get()` further down.
  const JavaServers servers(env, ips, ports);
  const UtfChars text(env, fidname);
  // Has to return at once: the code below reads the first character of the text and prints it in
  // traces, which needs a real string.
  if (Read(env, text) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "openFidWithParams failed, could not extract fid");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  InodeRef inode;
  int err = 0;
  if (text.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "openFidWithParams failed, invalid fid, FID name length of 0");
    // Readable but empty text sets `err` instead of returning, so it passes through the common
    // exit with its error field and trace.
    err = EINVAL;
  } else {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI openFidWithParams -- fid = %s", text.get());
    Fid fid;
    // A null client gives 22 before anything is called on it. The user is set ahead of the open,
    // and a failure there means that no open is tried.
    err = client != nullptr ? Positive(SetThreadUser(env, client, userInfo)) : EINVAL;
    if (err == 0) err = ParseFid(text.get(), &fid);
    if (err == 0) {
      // The casts keep the bits of Java's signed longs without a range check, so a size of -1
      // reaches the client as 2^64 - 1.
      err = Positive(client->OpenFidWithParams(fid, servers.get(), static_cast<uint64_t>(chunkSize),
                                               static_cast<uint64_t>(fileSize), &inode));
    }
  }
  // Written on failure only; after a success this function leaves Java's error object alone.
  if (err != 0) SetErrorField(env, errorValue, err);
  VEKT_TRACE(JniCommon, Debug, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld",
             text.get(), static_cast<const void*>(inode.get()), static_cast<long long>(err));
  return Handed(env, std::move(inode));
}

// Takes the fid of the directory and the name of a file in it, where OpenFidWithParams takes the
// fid of the file itself. The steps and the single report at the end are otherwise the same.
jobject OpenFid(JNIEnv* env, jlong clntPtr, jstring pfidname, jstring filename, jobjectArray ips,
                jintArray ports, jobject errorValue, jobject userInfo) {
  const UtfChars parentText(env, pfidname);
  if (Read(env, parentText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "openFid failed, could not extract parent fid");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  const UtfChars name(env, filename);
  // The parent's fid and the name are both read before the server arrays are touched, so an
  // unreadable string ends the call early.
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "openFid failed, could not extract filename");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  const JavaServers servers(env, ips, ports);
  VekClient* const client = ClientOf(clntPtr);
  InodeRef inode;
  int err = 0;
  // The parent is tested first, so when both strings are empty the trace names the fid.
  if (parentText.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "openFid failed, invalid fid, FID name length of 0");
    err = EINVAL;
  } else if (name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "openFid failed, invalid file, file name length of 0");
    err = EINVAL;
  } else {
    JniLongTrace(TraceLevel::Debug,
                 " -- Enter JNI openFid -- parent fid = %s, file = %s, numIps = %d",
                 parentText.get(), name.get(), servers.count());
    Fid parent;
    err = client != nullptr ? Positive(SetThreadUser(env, client, userInfo)) : EINVAL;
    // Only the parent goes through the fid parser; the name is handed to the client as text.
    if (err == 0) err = ParseFid(parentText.get(), &parent);
    if (err == 0) err = Positive(client->OpenFid(parent, name.get(), servers.get(), &inode));
  }
  if (err != 0) SetErrorField(env, errorValue, err);
  JniLongTrace(TraceLevel::Debug,
               "-- Exit JNI openFid -- parent fid %s, file %s, numIps %d, inode %p, err %d",
               parentText.get(), name.get(), servers.count(), static_cast<const void*>(inode.get()),
               err);
  // Reached on success and failure alike, as `err` has already been put in the error object.
  return Handed(env, std::move(inode));
}

// With a name, the directory of that name and all below it; without, all below the directory
// that the fid names, which stays.
jint RemoveFid(JNIEnv* env, jlong clntPtr, jstring pfidname, jstring dirname, jobject errorValue,
               jobject userInfo) {
  const UtfChars parentText(env, pfidname);
  if (Read(env, parentText) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "removeFid failed, could not extract parent fid");
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  const UtfChars name(env, dirname);
  // A null `dirname` is a request of its own, for the form without a name, so only a given string
  // that cannot be read counts as an error here.
  if (dirname != nullptr && Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "removeFid failed, could not extract dirname");
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  VekClient* const client = ClientOf(clntPtr);
  int err = 0;
  if (parentText.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "removeFid failed, invalid parent fid, FID name length of 0");
    err = EINVAL;
  } else if (dirname != nullptr && name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "removeFid failed, invalid directory, directory name length of 0");
    // An empty name is refused rather than taken as no name, since that would ask for everything
    // below the parent to be removed.
    err = EINVAL;
  } else {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI removeFid -- parent fid = %s", parentText.get());
    Fid parent;
    // As in the open functions, a failed user or fid check leaves `err` set and the tree
    // untouched.
    err = client != nullptr ? Positive(SetThreadUser(env, client, userInfo)) : EINVAL;
    if (err == 0) err = ParseFid(parentText.get(), &parent);
    if (err == 0) {
      // The form is chosen by whether Java passed a string, not by its text; by now a given name
      // is known to be non-empty.
      err = Positive(dirname != nullptr ? client->Rmdirs(parent, name.get())
                                        : client->Rmdirs(parent));
    }
  }
  if (err != 0) {
    // Only the trace level depends on the code: these three are traced at debug, the others as
    // errors, and Java gets the number either way.
    if (err == kCrossClusterPath || err == 20024 || err == 10019) {
      VEKT_TRACE(JniCommon, Debug, "removeFid failed for %s, error %lld", parentText.get(),
                 static_cast<long long>(err));
    } else {
      VEKT_TRACE(JniCommon, Err, "removeFid failed for %s, error %lld", parentText.get(),
                 static_cast<long long>(err));
    }
    SetErrorField(env, errorValue, err);
  }
  VEKT_TRACE(JniCommon, Debug, "-- Exit JNI removeFid -- parent fid %s, err %lld", parentText.get(),
             static_cast<long long>(err));
  // The same number that went into the error object, or 0 when the tree was removed.
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The unnamed `jobject` is the Java instance, which plays no part here: the client comes from
// `clntPtr` alone. The same holds for the two functions below.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_openFidWithParams(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jobjectArray ips, jintArray ports,
    jlong chunkSize, jlong fileSize, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return OpenFidWithParams(env, clntPtr, fidname, ips, ports, chunkSize, fileSize, errorValue,
                             userInfo);
  });
}

JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_openFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jobjectArray ips,
    jintArray ports, jobject errorValue, jobject userInfo) {
  return kEntry.Run(
      [&] { return OpenFid(env, clntPtr, pfidname, filename, ips, ports, errorValue, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_removeFid(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring pfidname,
                                                                 jstring dirname,
                                                                 jobject errorValue,
                                                                 jobject userInfo) {
  return kEntry.Run(
      [&] { return RemoveFid(env, clntPtr, pfidname, dirname, errorValue, userInfo); });
}

}  // extern "C"
