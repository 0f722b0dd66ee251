// Scans from Java: a scanner made from a Java scan object through VektJniScan, batches of its
// rows into Java result objects, and its close. Java holds a scanner by a handle of the process's
// table of Java handles, which only a live scanner answers to.

#include <jni.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/object_array.h"
#include "api/jni/table/java_key.h"
#include "api/jni/table/result_adapter.h"
#include "api/jni/table/row_constraint.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "proto/dbfilters.pb.h"
#include "table/ops/scans.h"
#include "table/scan/scanner.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr jint kMostRows = 32768;

class VektJniScan : public JavaReadObject<ApiCommonScan> {
 public:
  // Over a scan object that ReadObjectFits accepted, borrowed from the caller, and its filter.
  VektJniScan(JNIEnv* env, jobject scan, const ScanFieldsInfo* ids,
              std::unique_ptr<FilterMsg> filter)
      : JavaReadObject(env, scan, ids->FID_SCANrowConstraint, ids->FID_SCANfilter,
                       std::move(filter)),
        ids_(ids) {}

  StringRef* getStartKey() override { return CopyJavaKey(jniEnv_, obj_, ids_->FID_SCANstartRow); }
  StringRef* getStopKey() override { return CopyJavaKey(jniEnv_, obj_, ids_->FID_SCANstopRow); }
  void releaseStartKey(StringRef* key) override { ReleaseJavaKey(key); }
  void releaseStopKey(StringRef* key) override { ReleaseJavaKey(key); }
  bool getShouldFlush() override {
    return jniEnv_->GetBooleanField(obj_, ids_->FID_SCANshouldFlush) == JNI_TRUE;
  }
  bool getShouldDecompress() override {
    return jniEnv_->GetBooleanField(obj_, ids_->FID_SCANshouldDecompress) == JNI_TRUE;
  }

 private:
  const ScanFieldsInfo* const ids_;
};

// The Java results array of one ScanNext as the layer's list of results. An element is looked
// at only when the layer fills it: a batch fills as many rows as its reply brings, often far
// fewer than the array holds. Each thread keeps its list from call to call, so that the batches
// of a scan allocate nothing once the first has run; no Java code runs while it is in use.
class JavaResults {
 public:
  JavaResults() = default;
  JavaResults(const JavaResults&) = delete;
  JavaResults& operator=(const JavaResults&) = delete;

  // The list over the first `count` elements of `array`. `ids`, when given, serve every element;
  // else each element's class is tested as it is filled.
  std::vector<ApiCommonResult*>& Over(JNIEnv* env, jobjectArray array, jint count,
                                      const ResultFieldsInfo* ids) {
    env_ = env;
    array_ = array;
    ids_ = ids;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    if (at_.size() < n) {
      at_.clear();
      at_.reserve(n);
      for (size_t i = 0; i < n; ++i) at_.emplace_back(*this, static_cast<jsize>(i));
      list_.clear();
    }
    const size_t had = list_.size();
    list_.resize(n);
    for (size_t i = had; i < n; ++i) list_[i] = &at_[i];
    return list_;
  }

 private:
  class At final : public ApiCommonResult {
   public:
    At(const JavaResults& all, jsize index) : all_(&all), index_(index) {}

    int parseScannedRow(const ScannedRowBytes& srow, bool isJson) override {
      VektJniResult result = all_->Element(index_);
      return result.parseScannedRow(srow, isJson);
    }
    int extractResult(const char* crowbuf, size_t crowbufLen, const CompressedRow& crow) override {
      VektJniResult result = all_->Element(index_);
      return result.extractResult(crowbuf, crowbufLen, crow);
    }

   private:
    const JavaResults* all_;
    jsize index_;
  };

  VektJniResult Element(jsize index) const {
    jobject element = env_->GetObjectArrayElement(array_, index);
    return ids_ != nullptr ? VektJniResult(env_, element, ids_) : VektJniResult(env_, element);
  }

  JNIEnv* env_ = nullptr;
  jobjectArray array_ = nullptr;
  const ResultFieldsInfo* ids_ = nullptr;
  std::vector<At> at_;
  std::vector<ApiCommonResult*> list_;
};

const TableFrame kGetScannerFrame = {
    .badHandleLine = "Invalid operation GetScanner on %llu.%llu.%llu",
    .badHandleLevel = TraceLevel::Err,
    .badHandleCode = 0,
    .flushFailedCode = 0,
    .flushFailedLine =
        "Failing the scanner create operation for table %s because periodic flusher "
        "had errors on %llu.%llu.%llu",
};

jlong GetScanner(JNIEnv* env, jlong clntPtr, jlong filePtr, jobject scanObj, jobject userInfo) {
  // After the background-flush test, before the caller's user is set.
  const auto checks = [&](Inode& inode) -> std::optional<int> {
    if (scanObj != nullptr) return std::nullopt;
    VEKT_TRACE(JniCommon, Err, "Invalid scan request for table %s. Empty scan object received.",
               inode.name().c_str());
    return 0;
  };
  Scanner* scanner = nullptr;
  const int err = RunCheckedOnTable(
      kGetScannerFrame, env, clntPtr, filePtr, userInfo, checks,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        const FidNumbers fid = NumbersOf(inode);
        VEKT_TRACE(JniCommon, Debug, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu",
                   inode.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        const ScanFieldsInfo* ids = ScanFieldsInfo::GetInfo(env, scanObj);
        std::unique_ptr<FilterMsg> filter;
        // Its range keys present, its row constraint fitting its arrays, its filter parsing.
        if (ids != nullptr &&
            ReadObjectFits(env, scanObj, ids->FID_SCANstartRow, ids->FID_SCANstopRow,
                           "A scan without a start or a stop row", ids->FID_SCANrowConstraint,
                           ids->FID_SCANfilter, &filter)) {
          VektJniScan scan(env, scanObj, ids, std::move(filter));
          scanner = apiCommonGetScanner(&scan, table);
        }
        VEKT_TRACE(JniCommon, Debug, "-- Exit JNI GetScanner -- table %s, scanner=%p",
                   inode.name().c_str(), static_cast<const void*>(scanner));
        return 0;
      });
  if (err != 0) return err;  // The caller's user could not be set.
  if (scanner == nullptr) return 0;
  const jlong handle = AddJavaHandle(scanner, JavaHandleKind::kScanner);
  if (handle == 0) {
    (void)scanner->Close();
    delete scanner;
  }
  return handle;
}

const TableFrame kScanNextFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
    .exitLine = nullptr,
};

int ScanNext(JNIEnv* env, jlong clntPtr, jlong filePtr, jlong scannerPtr, jint numRows,
             jobjectArray resultsArray, jobject userInfo) {
  // A close on another thread meanwhile waits until this batch is done with the scanner.
  const JavaHandleUse<Scanner> use(scannerPtr, JavaHandleKind::kScanner);
  // After the background-flush test, before the caller's user is set.
  const auto checks = [&](Inode& inode) -> std::optional<int> {
    if (use.get() != nullptr) return std::nullopt;
    VEKT_TRACE(JniCommon, Err, "Invalid Scanner for table %s", inode.name().c_str());
    return -EINVAL;
  };
  const jint n = numRows < kMostRows ? numRows : kMostRows;
  // The exit line is the batch's: the frame's refusals write none.
  bool ran = false;
  int err = RunCheckedOnTable(
      kScanNextFrame, env, clntPtr, filePtr, userInfo, checks,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        ran = true;
        VEKT_TRACE(JniCommon, Debug,
                   "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
                   inode.name().c_str(), static_cast<long long>(numRows),
                   static_cast<long long>(scannerPtr));
        Scanner* scanner = use.get();
        if (n > 0 && resultsArray == nullptr) return -EINVAL;
        // Every element is there before a row is fetched; past the array's end this leaves its
        // index exception for the caller.
        const jint missing = FirstNullElement(env, resultsArray, n);
        if (missing < (n > 0 ? n : 0)) {
          if (missing >= 0) {
            VEKT_TRACE(JniCommon, Err, "Mismatch in number of rows in a scan request for table %s",
                       inode.name().c_str());
          }
          return -EINVAL;
        }
        // The array's class vouches for its elements, so that no row tests its own. Before any
        // result was ever filled there are no ids to vouch with: each row then tests its own.
        thread_local JavaResults perThread;
        std::vector<ApiCommonResult*>& results = perThread.Over(
            env, resultsArray, n, ResultFieldsInfo::GetInfoForElements(env, resultsArray));
        int rows = 0;
        return apiCommonScanNext(results, table, *scanner, &rows);
      },
      [&](int64_t ms, Inode& inode) {
        const FidNumbers fid = NumbersOf(inode);
        VEKT_TRACE(JniCommon, Err,
                   "Scan() operation for table %s with fid %llu.%llu.%llu took %lld ms",
                   inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<long long>(ms));
      });
  if (ran && VEKT_TRACE_ON(JniCommon, Debug)) {
    // The frame has let the table go: a close meanwhile leaves no name to write.
    const InodeInUse held(filePtr);
    if (held.get() != nullptr) {
      VEKT_TRACE(JniCommon, Debug,
                 "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
                 held.get()->name().c_str(), static_cast<long long>(n),
                 static_cast<long long>(scannerPtr), static_cast<long long>(err));
    }
  }
  return err;
}

// No user, no line of its own, and nothing of a stale table to drop.
const TableFrame kCloseFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
    .dropStalePath = false,
    .setsUser = false,
};

int ScannerClose(JNIEnv* env, jlong clntPtr, jlong filePtr, jlong scannerPtr) {
  return RunOnTable(
      kCloseFrame, env, clntPtr, filePtr, /*userInfo=*/nullptr, [&](VekClient&, Inode&, OpTable&) {
        // Taken out of the handle table at once, so that of two closes of one scanner only one
        // frees it.
        Scanner* scanner = TakeJavaHandle<Scanner>(scannerPtr, JavaHandleKind::kScanner);
        if (scanner == nullptr) {
          VEKT_TRACE(JniCommon, Err, "Close of a scanner %lld that is not open",
                     static_cast<long long>(scannerPtr));
          return -EINVAL;
        }
        (void)scanner->Close();
        delete scanner;
        return 0;
      });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_VektTableTools_GetScanner(JNIEnv* env, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jobject scanObj,
                                                                       jobject userInfo) {
  return kEntry.Run([&] { return GetScanner(env, clntPtr, filePtr, scanObj, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_ScanNext(JNIEnv* env, jclass,
                                                                    jlong clntPtr, jlong filePtr,
                                                                    jlong scannerPtr, jint numRows,
                                                                    jobjectArray resultsArray,
                                                                    jobject userInfo) {
  return kEntry.Run(
      [&] { return ScanNext(env, clntPtr, filePtr, scannerPtr, numRows, resultsArray, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_ScannerClose(JNIEnv* env, jclass,
                                                                        jlong clntPtr,
                                                                        jlong filePtr,
                                                                        jlong scannerPtr) {
  return kEntry.Run([&] { return ScannerClose(env, clntPtr, filePtr, scannerPtr); });
}

}  // extern "C"
