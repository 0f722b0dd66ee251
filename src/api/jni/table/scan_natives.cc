// Scans from Java: a scanner made from a Java scan object through VektJniScan, batches of its
// rows into Java result objects, and its close. Java holds a scanner by a handle of the process's
// table of Java handles, which only a live scanner answers to.

#include <jni.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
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

Scanner* ScannerOf(jlong handle) {
  return FindJavaHandle<Scanner>(handle, JavaHandleKind::kScanner);
}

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

// One element of the Java results array, looked at only when the layer fills it: a batch
// fills as many rows as its reply brings, often far fewer than the array holds.
class JavaResultAt : public ApiCommonResult {
 public:
  JavaResultAt(JNIEnv* env, jobjectArray array, jsize index)
      : env_(env), array_(array), index_(index) {}

  int parseScannedRow(const ScannedRowBytes& srow, bool isJson) override {
    VektJniResult result(env_, env_->GetObjectArrayElement(array_, index_));
    return result.parseScannedRow(srow, isJson);
  }
  int extractResult(const char* crowbuf, size_t crowbufLen, const CompressedRow& crow) override {
    VektJniResult result(env_, env_->GetObjectArrayElement(array_, index_));
    return result.extractResult(crowbuf, crowbufLen, crow);
  }

 private:
  JNIEnv* const env_;
  const jobjectArray array_;
  const jsize index_;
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
  if (UsableTable(clntPtr, filePtr) && scanObj == nullptr) {
    // Before the caller's user is set.
    VEKT_TRACE(JniCommon, Err, "Invalid scan request for table %s. Empty scan object received.",
               InodeOf(filePtr)->name().c_str());
    return 0;
  }
  Scanner* scanner = nullptr;
  const int err = RunOnTable(
      kGetScannerFrame, env, clntPtr, filePtr, userInfo,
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
      },
      [](int64_t) {});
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
  if (UsableTable(clntPtr, filePtr) && ScannerOf(scannerPtr) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Invalid Scanner for table %s", InodeOf(filePtr)->name().c_str());
    return -EINVAL;
  }
  const jint n = numRows < kMostRows ? numRows : kMostRows;
  std::vector<std::unique_ptr<JavaResultAt>> adapters;
  int err = RunOnTable(
      kScanNextFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        VEKT_TRACE(JniCommon, Debug,
                   "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
                   inode.name().c_str(), static_cast<long long>(numRows),
                   static_cast<long long>(scannerPtr));
        Scanner* scanner = ScannerOf(scannerPtr);
        if (scanner == nullptr) return -EINVAL;
        if (n > 0 && resultsArray == nullptr) return -EINVAL;
        // Every element is there before a row is fetched; past the array's end this leaves its
        // index exception for the caller.
        for (jint i = 0; i < n; ++i) {
          jobject element = env->GetObjectArrayElement(resultsArray, i);
          if (element == nullptr) {
            if (!env->ExceptionCheck()) {
              VEKT_TRACE(JniCommon, Err,
                         "Mismatch in number of rows in a scan request for table %s",
                         inode.name().c_str());
            }
            return -EINVAL;
          }
          env->DeleteLocalRef(element);
        }
        adapters.reserve(n > 0 ? static_cast<size_t>(n) : 0);
        for (jint i = 0; i < n; ++i) {
          adapters.push_back(std::make_unique<JavaResultAt>(env, resultsArray, i));
        }
        std::vector<ApiCommonResult*> results;
        results.reserve(adapters.size());
        for (const auto& adapter : adapters) results.push_back(adapter.get());
        int rows = 0;
        return apiCommonScanNext(results, table, *scanner, &rows);
      },
      [&](int64_t ms) {
        Inode& inode = *InodeOf(filePtr);
        const FidNumbers fid = NumbersOf(inode);
        VEKT_TRACE(JniCommon, Err,
                   "Scan() operation for table %s with fid %llu.%llu.%llu took %lld ms",
                   inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<long long>(ms));
      });
  while (!adapters.empty()) adapters.pop_back();
  if (UsableTable(clntPtr, filePtr)) {
    VEKT_TRACE(JniCommon, Debug,
               "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
               InodeOf(filePtr)->name().c_str(), static_cast<long long>(n),
               static_cast<long long>(scannerPtr), static_cast<long long>(err));
  }
  return err;
}

int ScannerClose(jlong clntPtr, jlong filePtr, jlong scannerPtr) {
  if (!UsableTable(clntPtr, filePtr)) return -EINVAL;
  OpTable table = ClientOf(clntPtr)->OpTableOf(*InodeOf(filePtr));
  if (auto* puts = table.state.puts().get<TablePuts>();
      puts != nullptr && puts->check_and_clear_periodic_flush() != 0) {
    return -EIO;
  }
  Scanner* scanner = ScannerOf(scannerPtr);
  if (scanner != nullptr) RemoveJavaHandle(scannerPtr);
  if (scanner == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Close of a scanner %lld that is not open",
               static_cast<long long>(scannerPtr));
    return -EINVAL;
  }
  (void)scanner->Close();
  delete scanner;
  return 0;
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

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_ScannerClose(JNIEnv*, jclass,
                                                                        jlong clntPtr,
                                                                        jlong filePtr,
                                                                        jlong scannerPtr) {
  return kEntry.Run([&] { return ScannerClose(clntPtr, filePtr, scannerPtr); });
}

}  // extern "C"
