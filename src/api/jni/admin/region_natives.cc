// The natives of com.vekt.fs.jni.ZazeRavent that split, pack and merge one tablet of a table and
// read its statistics. Java names the tablet by its fid's text. They take no user: the request
// goes as the Java thread's last one (api/jni/runtime/thread_user.h). Only the error object's
// `error` is ever written, and only after a failure.

#include <jni.h>

#include <cerrno>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/names.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/admin/tablet_admin.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The lines of one native.
struct RegionLines {
  const char* word;
  const char* noFid;
  const char* emptyFid;
  bool enterFirst = false;  // The enter line comes before the text is read, "(nil)" for none.
};

// Reads the tablet's fid text and runs `operation(const Fid&)`: 0 or the failing step's code,
// written to `error` as a positive number.
template <typename Operation>
int RunOnTablet(const RegionLines& lines, JNIEnv* env, jlong clntPtr, jstring fidname,
                jobject errorValue, Operation operation) {
  const UtfChars chars(env, fidname);
  const char* const text = Read(env, chars);
  if (lines.enterFirst) {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI %s -- fid = %s", lines.word,
               text != nullptr ? text : "(nil)");
  }
  if (text == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", lines.noFid);
    SetErrorField(env, errorValue, EINVAL);
    return EINVAL;
  }
  VekClient* const client = ClientOf(clntPtr);
  int err = 0;
  FidMsg fid;
  if (*text == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s", lines.emptyFid);
    err = EINVAL;
  } else {
    if (!lines.enterFirst) {
      VEKT_TRACE(JniCommon, Debug, " -- Enter JNI %s -- fid = %s", lines.word, text);
    }
    err = client == nullptr ? EINVAL : Positive(createFidFromStr(text, &fid));
    if (err == 0) err = Positive(operation(*client, Fid(fid)));
  }
  if (err != 0) SetErrorField(env, errorValue, err);
  VEKT_TRACE(JniCommon, Debug, "-- Exit JNI %s-- %s, err %lld", lines.word, text,
             static_cast<long long>(err));
  return err;
}

constexpr RegionLines kSplit = {"splittableregion", "splittableregion failed, could not get fid",
                                "splittableregion failed, invalid fid"};
constexpr RegionLines kPack = {"packtableregion", "packtableregion failed, could not get fid",
                               "packtableregion failed, invalid fid", true};
constexpr RegionLines kMerge = {"mergetableregion", "mergetableregion failed, could not get fid",
                                "mergetableregion failed, invalid fid"};
constexpr RegionLines kStat = {"tabletstat", "tabletstat failed, could not extract fid",
                               "tabletstat failed, invalid fid, FID name length of 0"};

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// With `ignoreRegionTooSmallError`, a tablet that the server finds too small to split counts as
// done.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_splittableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError,
    jobject errorValue) {
  kEntry.Run([&] {
    (void)RunOnTablet(kSplit, env, clntPtr, fidname, errorValue, [&](VekClient& c, const Fid& t) {
      return c.tableAdmin().SplitTableRegion(t, ignoreRegionTooSmallError != JNI_FALSE);
    });
  });
}

// `comtype` is a forced compaction type, 0 to 7; another is refused with 22, nothing sent.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_packtableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jint comtype, jobject errorValue) {
  kEntry.Run([&] {
    (void)RunOnTablet(kPack, env, clntPtr, fidname, errorValue, [&](VekClient& c, const Fid& t) {
      return c.tableAdmin().PackTableRegion(t, comtype);
    });
  });
}

// The tablet takes in the one after it.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_mergetableregion(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  kEntry.Run([&] {
    (void)RunOnTablet(kMerge, env, clntPtr, fidname, errorValue, [&](VekClient& c, const Fid& t) {
      return c.tableAdmin().MergeTableRegion(t);
    });
  });
}

// The tablet's statistics, the whole reply serialized; null after a failure.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_tabletstat(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  return kEntry.Run([&]() -> jbyteArray {
    TabletStatResponse reply;
    const int err =
        RunOnTablet(kStat, env, clntPtr, fidname, errorValue,
                    [&](VekClient& c, const Fid& t) { return TabletStat(c, t, &reply); });
    return err == 0 ? SerializeToJava(env, reply) : nullptr;
  });
}

}  // extern "C"
