// Reading rows from Java: each Java get object is the layer's get through VektJniGet, and the
// rows of one call go to the layer together, batched or across tablets. The layer reads each
// get's key, filter and row constraint while it builds its request and fills each result once
// every reply is in, all on the caller's thread.

#include <jni.h>
#include <sys/uio.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/java_key.h"
#include "api/jni/table/result_adapter.h"
#include "api/jni/table/row_constraint.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/ops/gets.h"
#include "table/tablet/tablet_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

class VektJniGet : public JavaReadObject<ApiCommonGet> {
 public:
  // Over a get object that ReadObjectFits accepted, whose local reference it takes, with the
  // local reference `result` to its result object, which it takes too, its filter, and the row
  // constraint its call's gets share.
  VektJniGet(JNIEnv* env, jobject get, const GetFieldsInfo* ids, jobject result,
             std::unique_ptr<FilterMsg> filter, SharedRowConstraint* shared)
      : JavaReadObject(env, get, ids->FID_GETrowConstraint, ids->FID_GETfilter, std::move(filter),
                       shared),
        ids_(ids),
        result_(result) {}
  VektJniGet(const VektJniGet&) = delete;
  VektJniGet& operator=(const VektJniGet&) = delete;
  ~VektJniGet() override {
    if (result_ != nullptr) jniEnv_->DeleteLocalRef(result_);
    if (obj_ != nullptr) jniEnv_->DeleteLocalRef(obj_);
  }

  Arena* getAllocator() override {
    assert(jniEnv_ != nullptr && "jniEnv");
    return reinterpret_cast<Arena*>(
        static_cast<uintptr_t>(jniEnv_->GetLongField(obj_, ids_->FID_GETarenaAddr)));
  }
  void setAllocator(uint64_t allocator) override {
    assert(jniEnv_ != nullptr && "jniEnv");
    jniEnv_->SetLongField(obj_, ids_->FID_GETarenaAddr, static_cast<jlong>(allocator));
  }
  StringRef* getKey() override { return CopyJavaKey(jniEnv_, obj_, ids_->FID_GETkey); }
  void releaseKey(StringRef* key) override { ReleaseJavaKey(key); }
  int32_t setResult(const iovec* iov, const GetResponse_Row& grow, bool isJson,
                    uint64_t /*schemaVn*/, Arena* /*arena*/) override {
    assert(jniEnv_ != nullptr && "jniEnv");
    JNIEnv* const env = jniEnv_;
    // The result object read when the get was taken in, the first time; a get filled again
    // reads it again.
    jobject resultObj = std::exchange(result_, nullptr);
    VektJniResult result(
        env, resultObj != nullptr ? resultObj : env->GetObjectField(obj_, ids_->FID_GETresult));
    if (!isJson && env->GetBooleanField(obj_, ids_->FID_GETisEncoded) == JNI_TRUE) {
      VEKT_TRACE(JniCommon, Err, "Byte buffer cannot be encoded in Java layer for binary tables.");
      return EINVAL;
    }
    return result.FillGetRow(*iov, grow);
  }
  void* getEnv() override { return jniEnv_; }

  void releaseInternalReference() {
    assert(obj_ != nullptr && "getObj");
    if (result_ != nullptr) jniEnv_->DeleteLocalRef(std::exchange(result_, nullptr));
    jniEnv_->DeleteLocalRef(obj_);
    obj_ = nullptr;
  }

 private:
  const GetFieldsInfo* const ids_;
  jobject result_;
};

const TableFrame kGetFrame = {
    .badHandleLine = "JNI GetRPC, Invalid Inode %llu.%llu.%llu",
    .badHandleCode = -EINVAL,
    .flushFailedCode = EIO,
    .exitLine = "-- Exit JNI GetRPC -- table %s, error = %lld",
};

int GetRows(JNIEnv* env, jlong clntPtr, jlong filePtr, jobjectArray getArray, jboolean shouldFlush,
            jboolean doMultiGet, jobject userInfo) {
  SharedRowConstraint shared(env);  // Outlives the gets.
  std::vector<std::unique_ptr<VektJniGet>> gets;
  const int err = RunOnTable(
      kGetFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        const jsize n = getArray != nullptr ? env->GetArrayLength(getArray) : 0;
        if (n == 0) {
          VEKT_TRACE(JniCommon, Err, "No rows specified in the get request");
          return -EINVAL;
        }
        VEKT_TRACE(JniCommon, Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld",
                   inode.name().c_str(), static_cast<long long>(n));
        // Two references per get are held until the layer returns; the multi-tablet get holds
        // each get's row constraint as long.
        const int64_t refs = (doMultiGet ? 3 * int64_t{n} : 2 * int64_t{n}) + 32;
        if (refs > INT32_MAX || env->EnsureLocalCapacity(static_cast<jint>(refs)) != 0) {
          env->ExceptionClear();
          VEKT_TRACE(JniCommon, Err, "No room for the references of %lld gets",
                     static_cast<long long>(n));
          return ENOMEM;
        }
        gets.reserve(static_cast<size_t>(n));
        // The array's class vouches for its elements once, when it can.
        const GetFieldsInfo* const allIds = GetFieldsInfo::GetInfoForElements(env, getArray);
        for (jsize i = 0; i < n; ++i) {
          jobject get = env->GetObjectArrayElement(getArray, i);
          if (get == nullptr) {
            const FidNumbers fid = NumbersOf(inode);
            VEKT_TRACE(JniCommon, Err,
                       "Mismatch in number of rows in a get request received for table %s fid "
                       "%llu.%llu.%llu",
                       inode.name().c_str(), fid.cid, fid.cinum, fid.uniq);
            break;
          }
          const GetFieldsInfo* ids = allIds != nullptr ? allIds : GetFieldsInfo::GetInfo(env, get);
          std::unique_ptr<FilterMsg> filter;
          jobject result = nullptr;
          // Its key and result present, its row constraint fitting its arrays, its filter parsing.
          if (ids == nullptr ||
              !ReadObjectFits(env, get, ids->FID_GETkey, ids->FID_GETresult,
                              "A get without a key or a result object", ids->FID_GETrowConstraint,
                              ids->FID_GETfilter, &filter, &shared, &result)) {
            env->DeleteLocalRef(get);
            return -EINVAL;
          }
          gets.push_back(
              std::make_unique<VektJniGet>(env, get, ids, result, std::move(filter), &shared));
        }
        if (gets.empty()) return -EINVAL;
        std::vector<ApiCommonGet*> rows;
        rows.reserve(gets.size());
        for (const auto& get : gets) rows.push_back(get.get());
        return doMultiGet ? apiCommonMultiTabletGet(rows, shouldFlush, table, nullptr)
                          : apiCommonGet(rows, shouldFlush, table, nullptr,
                                         /*isChangelog=*/false, /*vektGetsFreeMem=*/true);
      },
      [&](int64_t ms) {
        Inode& inode = *InodeOf(filePtr);
        const FidNumbers fid = NumbersOf(inode);
        VekClient& client = *ClientOf(clntPtr);
        TabletEntry tablet;
        StringRef* key = gets.empty() ? nullptr : gets.front()->getKey();
        if (key != nullptr &&
            client.TableStateOf(inode).GetTabletEntry(key->view(), &tablet) == 0) {
          VEKT_TRACE(JniCommon, Err,
                     "Get() operation for table %s with fid %llu.%llu.%llu tablet "
                     "%llu.%llu.%llu took %lld ms",
                     inode.name().c_str(), fid.cid, fid.cinum, fid.uniq,
                     static_cast<unsigned long long>(tablet.fid().cid),
                     static_cast<unsigned long long>(tablet.fid().cinum),
                     static_cast<unsigned long long>(tablet.fid().uniq),
                     static_cast<long long>(ms));
        } else {
          VEKT_TRACE(
              JniCommon, Err, "Get() operation for table %s with fid %llu.%llu.%llu took %lld ms",
              inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<long long>(ms));
        }
        ReleaseJavaKey(key);
      });
  // From the last to the first.
  while (!gets.empty()) {
    gets.back()->releaseInternalReference();
    gets.pop_back();
  }
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_GetRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray getArray, jboolean shouldFlush,
    jboolean doMultiGet, jobject userInfo) {
  return kEntry.Run(
      [&] { return GetRows(env, clntPtr, filePtr, getArray, shouldFlush, doMultiGet, userInfo); });
}

}  // extern "C"
