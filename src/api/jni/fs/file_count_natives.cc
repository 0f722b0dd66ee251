// The native of com.vekt.fs.jni.ZazeRavent that counts the entries of a tree by type. The tree is
// walked level by level from the names, fids and types alone; links of either kind are counted and
// not entered.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/file_type_counter.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/path_frame.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/namespace/listing_options.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
// The number of entries asked for in one page, not a limit on the directory: 40000 entries take
// three full-sized requests at the least.
constexpr uint32_t kPageEntries = 16384;

// Adds what lies below `top` to `counts`. A directory that is gone by the time it is read is left
// out. Each directory is read page after page to its end, however many entries it holds.
int CountBelow(VekClient* client, const Fid& top, FileTypeCounts* counts) {
  // Holds the directories still to be read, first in, first out, which gives the level order.
  // `top` itself is not counted here; the caller has done that.
  std::deque<Fid> waiting = {top};
  while (!waiting.empty()) {
    const Fid dir = waiting.front();
    waiting.pop_front();
    // Starts over for each directory, because an offset has meaning only within the one it came
    // from.
    uint64_t cookie = 0;
    for (;;) {
      DirRecords entries;
      bool eod = false;
      const int err = client->ReaddirLite(
          dir, {}, &entries,
          {.showHidden = true, .count = kPageEntries, .cookie = cookie, .dirOnlyAttrs = true},
          &eod);
      // Leaves only the inner loop, so the walk goes on with the next waiting directory. Entries
      // counted from earlier pages of this one stay in the totals.
      if (StaleOrGone(Positive(err))) break;
      if (err != 0) {
        JniLongTrace(TraceLevel::Err,
                     "getfilecount: readdirlite failed with error = %s(%d) for fid %d.%d.%d",
                     STRERROR(Positive(err)), Positive(err), static_cast<int>(dir.cid),
                     static_cast<int>(dir.cinum), static_cast<int>(dir.uniq));
        // Any other failure ends the whole walk, and the caller then builds no result from the
        // partial counts.
        return err;
      }
      VEKT_TRACE(JniCommon, Debug,
                 "getfilecount: readdirlite returned %d entries for fid %llu.%llu.%llu",
                 static_cast<int>(entries.size()), VEKT_FID(dir));
      for (auto& entry : entries) {
        UpdateFileTypeCounter(entry.get(), counts);
        // Only entries of the directory type are queued, so a link that points back up the tree
        // cannot make the walk go in circles.
        if (entry->fileType == FTDirectory) waiting.push_back(entry->fid);
        // After the loop this is the offset of the page's last entry, from which the next request
        // continues.
        cookie = entry->offset;
        // Has to come last, after the fid and the offset were copied out; letting go of entries
        // one by one keeps a large page from being held in full until its end.
        entry.reset();
      }
      // The test for an empty page matters when `eod` is false: the cookie would not have moved,
      // and the same request would repeat forever.
      if (eod || entries.empty()) break;
    }
  }
  return 0;
}

jobject FileCount(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  // The null test must stay first, since the second half reads the first character.
  if (Read(env, name) == nullptr || name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "getfilecount failed: Name is empty");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  VekClntFileAttr fattr;
  Fid top;
  std::string trailPath;
  // The path itself is described, a final link included, and counted before what lies below it.
  const PathFrame frame = {.word = "getfilecount",
                           .fattr = &fattr,
                           .enterLine = "getfilecount : path %s",
                           .lookupFailedLine = "getfilecount: Error %d in lookup of %s",
                           .lookupFailedArgs = PathFrame::Args::kCodePath,
                           .lookupFailedLevel = TraceLevel::Err,
                           .exitLine = false};
  int err = RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, [&](const Fid& fid) {
    // Copied out of the callback because the walk starts after RunOnPath has returned.
    top = fid;
    return fattr.isValid() ? 0 : client->GetAttr(fid, &fattr);
  });
  FileTypeCounts counts;
  if (err == 0) {
    // The path counts as an entry itself, so a path that names a regular file gives a total made
    // of that one file and no walk.
    UpdateFileTypeCounter(&fattr, &counts);
    if (fattr.fileType == FTDirectory) err = CountBelow(client, top, &counts);
  }
  jobject result = nullptr;
  if (err == 0) {
    const LocalRef<jclass> cls(env, env->FindClass("com/vekt/fs/jni/VektFileCount"));
    if (cls.get() == nullptr) {
      // A failed FindClass leaves an exception pending; it is cleared so that Java gets null
      // rather than a throw. The constructor lookup and NewObject below are handled alike.
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "VektFileCount: Unable to obtain class VektFileCount");
      return nullptr;
    }
    // Eight longs, matched by position with the eight counts passed below. NewObject takes them as
    // variable arguments and cannot check them, so the signature, the order and the 64-bit width
    // must change together with the Java class.
    const jmethodID ctor = env->GetMethodID(cls.get(), "<init>", "(JJJJJJJJ)V");
    if (ctor == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "VektFileCount: Unable to obtain constructor for VektFileCount");
      return nullptr;
    }
    result = env->NewObject(cls.get(), ctor, counts.totalCount, counts.directoryCount,
                            counts.regularFileCount, counts.symlinkCount, counts.vollinkCount,
                            counts.deviceCount, counts.kvstoreCount, counts.size);
    if (result == nullptr) env->ExceptionClear();
  }
  JniLongTrace(TraceLevel::Debug, "getfilecount: done for path %s", name.get());
  // Runs after a success too, with `err` 0, and after a failed walk with the walk's error and a
  // null result.
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_fileCount(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring path,
                                                                    jobject errorValue,
                                                                    jobject userInfo) {
  return kEntry.Run([&] { return FileCount(env, clntPtr, path, errorValue, userInfo); });
}

}  // extern "C"
