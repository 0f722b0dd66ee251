// The natives of com.vekt.fs.jni.ZazeRavent that list a directory from the names, fids and types
// alone: one page for Java to continue from its cookie, or the whole directory printed.

#include <jni.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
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
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/namespace/listing_options.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr size_t kMaxPath = 4095;
// The count sent when Java passes 0.
constexpr uint32_t kDefaultCount = 16384;
// The count that the printing native asks for in each read; it holds the records of one read at a
// time, however large the directory.
constexpr uint32_t kPrintBatch = 5000;

// The directory's path as given, a "/" unless it ends in one, and the name; false when that
// exceeds kMaxPath characters.
bool FullPath(std::string_view dir, const char* name, std::string* full) {
  // The caller passes the same string for each entry, so its buffer is reused. "/a" and "b" give
  // "/a/b", "/a/" and "b" give the same, and an empty directory gives "/b". The string holds the
  // full path even when the answer is false.
  full->assign(dir);
  if (full->empty() || full->back() != '/') full->push_back('/');
  full->append(name);
  return full->size() <= kMaxPath;
}

char TypeLetter(FileType type) {
  switch (type) {
    case FTDirectory:
      return 'd';
    case FTSymlink:
      return 'l';
    case FTVolLink:
      return 'v';
    case FTKvstore:
      return 't';
    // Regular files and devices share this mark with types that have no letter of their own.
    default:
      return '-';
  }
}

// The lookup of the printing native, which may run twice for one listing. The trail path is
// cleared first, so a second try does not report what the first one left. The error goes back as
// the client gave it; only the log makes it positive.
int Lookup(VekClient* client, const char* path, Fid* dir, std::string* trailPath,
           const char* word) {
  trailPath->clear();
  const int err = client->LookupFid(path, dir, {.resolveLast = true, .trailpath = trailPath});
  if (err != 0) {
    JniLongTrace(TraceLevel::Debug, "%s: LookupFid rpc failed for dir %s, error = %d", word, path,
                 Positive(err));
  }
  return err;
}

// Gives one page: a single read from `cookie`, whose records become status objects at the same
// index. The directory comes from the fid when `cid` is not 0, otherwise from the path, but the
// path is needed in both cases because the entries' full paths are built from it.
jobjectArray Readdirlite(JNIEnv* env, jlong clntPtr, jstring path, jint cid, jint cinum, jint uniq,
                         jint count, jlong cookie, jboolean showhidden, jstring authority,
                         jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "readdirlite failed: Could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  JniLongTrace(TraceLevel::Debug, "readdirlite: fid %u.%u.%u count %d cookie %llu name %s",
               static_cast<unsigned>(cid), static_cast<unsigned>(cinum),
               static_cast<unsigned>(uniq), count, static_cast<unsigned long long>(cookie),
               name.get());
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  jobjectArray array = nullptr;
  // Java's int is signed, so a fid part above 2147483647 arrives negative; the cast gives back its
  // unsigned value, as -1 becomes 4294967295.
  Fid dir = {static_cast<uint32_t>(cid), static_cast<uint32_t>(cinum), static_cast<uint32_t>(uniq)};
  // A directory named by its fid is read as it is: no lookup, and no second read.
  const std::optional<Fid> byFid = cid != 0 ? std::optional(dir) : std::nullopt;
  DirRecords entries;
  const ReaddirLiteOptions options = {
      .showHidden = showhidden == JNI_TRUE,
      .count = count == 0 ? kDefaultCount : static_cast<uint32_t>(count),
      .cookie = static_cast<uint64_t>(cookie),
      .dirOnlyAttrs = true};
  // The frame takes the address of `byFid`, so that variable has to live until RunOnPath returns.
  const PathFrame frame = {
      .word = "readdirlite",
      .resolveLast = true,
      .knownFid = &byFid,
      .enterLine = "",
      .lookupFailedLine = "readdirlite: LookupFid rpc failed for dir %s, error = %d",
      .failedLine = "readdirlite failed for dir %s, error = %s(%d)",
      .exitLine = false};
  // `dir` takes the fid that was really read, which the message about a path that is too long
  // names as the parent. The records are cleared so that a repeated call starts from none.
  int err = RunOnPath(frame, env, client, name.get(), userInfo, &trailPath, [&](const Fid& fid) {
    dir = fid;
    entries.clear();
    return client->ReaddirLite(fid, name.get(), &entries, options);
  });
  if (err == 0) {
    // A page without entries is an array of length 0, not null.
    array = env->NewObjectArray(static_cast<jsize>(entries.size()),
                                Classes().JNIFileStatusClass.load(), nullptr);
    if (array == nullptr) {
      env->ExceptionClear();
      JniLongTrace(TraceLevel::Err,
                   "readdirlite failed, could not create new object array for dir %s", name.get());
    }
  }
  if (array != nullptr) {
    const UtfChars auth(env, authority);
    std::string full;
    for (size_t i = 0; i < entries.size(); ++i) {
      const VekClntFileAttr& entry = *entries[i];
      // One path that is too long gives up the page: the array is dropped and Java gets
      // ENAMETOOLONG with null.
      if (!FullPath(name.get(), entry.name, &full)) {
        JniLongTrace(TraceLevel::Err,
                     "readdirlite failed, File Path too long,Parent Fid %d.%d.%d, FileName: %s",
                     static_cast<int>(dir.cid), static_cast<int>(dir.cinum),
                     static_cast<int>(dir.uniq), entry.name);
        err = ENAMETOOLONG;
        env->DeleteLocalRef(array);
        array = nullptr;
        break;
      }
      const LocalRef<jstring> fullPath(env, env->NewStringUTF(full.c_str()));
      // The pending exception has to go before the next JNI call; the entry goes on with a null
      // path string.
      if (fullPath.get() == nullptr) env->ExceptionClear();
      JniLongTrace(TraceLevel::Debug,
                   "readdirlite: name = %s, type = %d, Creating JNIFileStatus obj", full.c_str(),
                   static_cast<int>(entry.fileType));
      const LocalRef<jobject> status(
          env, createJNIFileStatusLite(env, client, fullPath.get(), entry,
                                       Classes().JNIFileStatusClass.load(), Read(env, auth)));
      if (status.get() == nullptr) {
        JniLongTrace(TraceLevel::Err,
                     "readdirlite failed, could not create JNIFileStatus object for %s",
                     full.c_str());
        // Slot i keeps the null that the array was created with, so the other entries stay at
        // their own index.
        continue;
      }
      env->SetObjectArrayElement(array, static_cast<jsize>(i), status.get());
      // The record has been turned into its Java object and is freed early; `entry` must not be
      // used after this.
      entries[i].reset();
    }
  }
  JniLongTrace(TraceLevel::Debug, "readdirlite: name %s fid %u.%u.%u count %d cookie %llu",
               name.get(), static_cast<unsigned>(cid), static_cast<unsigned>(cinum),
               static_cast<unsigned>(uniq), count, static_cast<unsigned long long>(cookie));
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return array;
}

// Prints the whole directory to the process's standard output, read by read, and returns the error
// as well as filling `errorValue`. A directory "b" with fid 1.2.3 in "/a" prints as d, a space,
// 1.2.3, a tab and /a/b. Lines printed before a failure stay printed.
jint Listdirlite(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue, jobject userInfo) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "listdirlite failed: Could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, "listdirlite: name %s ", name.get());
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  int err = 0;
  if (name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "listdirlite failed, invalid path, path name length of 0");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    // Starts at 0 for the beginning of the directory and then holds the offset of the last printed
    // entry, from which the next read goes on.
    uint64_t cookie = 0;
    bool retried = false;
    Fid dir;
    bool lookedUp = false;
    std::string full;
    for (;;) {
      // True on the first turn and again after a stale directory; the other turns reuse the fid
      // already found.
      if (!lookedUp) {
        if ((err = Lookup(client, name.get(), &dir, &trailPath, "listdirlite")) != 0) break;
        lookedUp = true;
      }
      DirRecords entries;
      bool eod = false;
      // Hidden entries are always asked for here, whereas the paged native leaves that to Java.
      err = client->ReaddirLite(
          dir, name.get(), &entries,
          {.showHidden = true, .count = kPrintBatch, .cookie = cookie, .dirOnlyAttrs = true}, &eod);
      if (err != 0) {
        if (!retried && StaleOrGone(Positive(err))) {
          // Resume after what is printed, from the directory looked up afresh.
          client->DeletePathFromCache(name.get());
          // Never set back, so the whole listing gets one fresh lookup, not one for each read; a
          // second stale answer ends it with that error.
          retried = true;
          lookedUp = false;
          continue;
        }
        JniLongTrace(TraceLevel::Err, "listdirlite failed for dir %s, error = %s(%d)", name.get(),
                     STRERROR(Positive(err)), Positive(err));
        break;
      }
      for (auto& entry : entries) {
        if (!FullPath(name.get(), entry->name, &full)) {
          JniLongTrace(TraceLevel::Err,
                       "listdirlite failed, File Path too long,Parent Fid %d.%d.%d, FileName: %s",
                       static_cast<int>(dir.cid), static_cast<int>(dir.cinum),
                       static_cast<int>(dir.uniq), entry->name);
          err = ENAMETOOLONG;
          // Leaves only the loop over the entries; the check of `err` after it ends the outer
          // loop.
          break;
        }
        std::printf("%c %u.%u.%u\t%s\n", TypeLetter(entry->fileType),
                    static_cast<unsigned>(entry->fid.cid), static_cast<unsigned>(entry->fid.cinum),
                    static_cast<unsigned>(entry->fid.uniq), full.c_str());
        // Moved on only after the line is printed, so a retry neither repeats an entry nor skips
        // one.
        cookie = entry->offset;
        // Frees the record but keeps its place in `entries`, so the test for an empty read below
        // still sees how many records came.
        entry.reset();
      }
      // A read that ends without entries and without the end would ask for the same ones again.
      if (err != 0 || eod || entries.empty()) break;
    }
    // Each way out of the loop comes here. The C library buffers standard output, so without the
    // flush the last lines could appear after the native has returned.
    std::fflush(stdout);
  }
  JniLongTrace(TraceLevel::Debug, "listdirlite: name %s ", name.get());
  FillErrorAndTrailPath(env, err, errorValue, trailPath);
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_readdirlite(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jint cid, jint cinum, jint uniq, jint count,
    jlong cookie, jboolean showhidden, jstring authority, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return Readdirlite(env, clntPtr, path, cid, cinum, uniq, count, cookie, showhidden, authority,
                       errorValue, userInfo);
  });
}

// The unnamed string is not read: a printed line holds only type, fid and path.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_listdirlite(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring path,
                                                                   jstring, jobject errorValue,
                                                                   jobject userInfo) {
  return kEntry.Run([&] { return Listdirlite(env, clntPtr, path, errorValue, userInfo); });
}

}  // extern "C"
