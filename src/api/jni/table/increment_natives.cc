// Increments and appends from Java: one row changed in one round trip by the table service, the
// new values handed back into the Java object. VektJniIncrement reads a Java increment for the
// layer; an append's row is a VektJniPut. Both natives borrow the object Java passed and run on
// the caller's thread.

#include <jni.h>

#include <cerrno>
#include <cstdint>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/java_key.h"
#include "api/jni/table/put_adapter.h"
#include "api/jni/table/row_constraint.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "proto/dbserver.pb.h"
#include "table/ops/row_ops.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

class VektJniIncrement : public ApiCommonIncrement {
 public:
  // Over an increment that IncrementFits accepted, borrowed from the caller.
  VektJniIncrement(JNIEnv* env, jobject inc, const IncFieldsInfo* ids)
      : jniEnv_(env), incObj_(inc), ids_(ids) {}

  void encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson, bool isRunnel) override {
    VektJniRowConstraint rc(jniEnv_, jniEnv_->GetObjectField(incObj_, ids_->FID_INCRrowConstraint),
                            false);
    rc.encodeRowConstraintMsg(rowConstraint, isJson, isRunnel);
    rowConstraint->set_readallcfs(false);
    rc.releaseInternalReference();
  }
  int getNumColumns() override { return numColumns_; }
  void encodeIncDeltas(IncrementRequest* request) override {
    const LocalRef<jlongArray> array(
        jniEnv_, static_cast<jlongArray>(jniEnv_->GetObjectField(incObj_, ids_->FID_INCRdeltas)));
    const LongElements deltas(jniEnv_, array.get(), JNI_ABORT);
    numColumns_ = static_cast<int>(deltas.size());
    for (const jlong delta : deltas.span()) request->add_amount(delta);
  }
  StringRef* getKey() override { return CopyJavaKey(jniEnv_, incObj_, ids_->FID_INCRkey); }
  void releaseKey(StringRef* key) override { ReleaseJavaKey(key); }
  // Every new value and the row's time into the Java object, even when cells failed: the status of
  // the last failing cell. -EINVAL, nothing written, for a reply of another count of cells.
  int processResponse(const IncrementResponse& reply) override {
    if (reply.cells_size() != numColumns_) {
      VEKT_TRACE(JniCommon, Err, "Increment reply has %lld cells for %lld columns",
                 static_cast<long long>(reply.cells_size()), static_cast<long long>(numColumns_));
      return -EINVAL;
    }
    const LocalRef<jlongArray> values(jniEnv_, jniEnv_->NewLongArray(numColumns_));
    if (values.get() == nullptr) {
      jniEnv_->ExceptionClear();
      return ENOMEM;
    }
    int status = 0;
    {
      const LongElements elements(jniEnv_, values.get());
      for (int i = 0; i < numColumns_ && elements.ok(); ++i) {
        const IncrementResponse_Cell& cell = reply.cells(i);
        if (cell.status() != 0) {
          VEKT_TRACE(JniCommon, Err, "Error in increment operation for cell %lld", i);
          status = cell.status();
        }
        elements.data()[i] = cell.newvalue();
      }
    }
    jniEnv_->SetObjectField(incObj_, ids_->FID_INCRnewValues, values.get());
    jniEnv_->SetLongField(incObj_, ids_->FID_INCRtimestamp, reply.timestamp());
    return status;
  }

 private:
  JNIEnv* const jniEnv_;
  const jobject incObj_;
  const IncFieldsInfo* const ids_;
  int numColumns_ = 0;
};

// Whether an increment can be sent: of the cached class, with a row constraint that fits its
// arrays and at least one delta.
bool IncrementFits(JNIEnv* env, jobject inc, const IncFieldsInfo* ids) {
  if (ids == nullptr) return false;
  const LocalRef<jobject> rc(env, env->GetObjectField(inc, ids->FID_INCRrowConstraint));
  const LocalRef<jlongArray> deltas(
      env, static_cast<jlongArray>(env->GetObjectField(inc, ids->FID_INCRdeltas)));
  if (deltas.get() == nullptr || env->GetArrayLength(deltas.get()) == 0) {
    VEKT_TRACE(JniCommon, Err, "An increment without deltas");
    return false;
  }
  return RowConstraintFits(env, rc.get());
}

// The frame of both natives: its own refusals come before the background-flush test.
const TableFrame kRowOpFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
};

int Increment(JNIEnv* env, jlong clntPtr, jlong filePtr, jobject incrObj, jboolean shouldFlush,
              jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Err, "Invalid operation IncrementRPC on %llu.%llu.%llu", fid.cid,
               fid.cinum, fid.uniq);
    return -EINVAL;
  }
  Inode& inode = held.inode();
  if (incrObj == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Empty increment object received for table %s",
               inode.name().c_str());
    return -EINVAL;
  }
  if (ClientOf(clntPtr)->OpTableOf(inode).isJson()) {
    VEKT_TRACE(JniCommon, Err, "Increment is not allowed on json type table %s",
               inode.name().c_str());
    return -EOPNOTSUPP;
  }
  const IncFieldsInfo* ids = IncFieldsInfo::GetInfo(env, incrObj);
  if (!IncrementFits(env, incrObj, ids)) return -EINVAL;
  return RunOnTable(
      kRowOpFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& table, OpTable& op) -> int {
        const FidNumbers fid = NumbersOf(table);
        VEKT_TRACE(JniCommon, Debug, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        VektJniIncrement increment(env, incrObj, ids);
        const int err = apiCommonIncrement(&increment, op, shouldFlush == JNI_TRUE);
        VEKT_TRACE(JniCommon, Debug, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        return err;
      });
}

int Append(JNIEnv* env, jlong clntPtr, jlong filePtr, jobject putObj, jboolean needResult,
           jboolean shouldFlush, jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Err, "Invalid operation AppendRPC on %llu.%llu.%llu", fid.cid, fid.cinum,
               fid.uniq);
    return -EINVAL;
  }
  Inode& inode = held.inode();
  if (putObj == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Invalid Append request for table %s", inode.name().c_str());
    return -EINVAL;
  }
  // Appends are built for cells; a document row has none.
  if (ClientOf(clntPtr)->OpTableOf(inode).isJson()) return -EOPNOTSUPP;
  return RunOnTable(
      kRowOpFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& table, OpTable& op) -> int {
        const FidNumbers fid = NumbersOf(table);
        VEKT_TRACE(JniCommon, Debug, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        VektJniPut put(env, putObj);
        int err = -EINVAL;
        if (put.ok() && put.CountedCells() >= 0) {
          put.setNeedResult(needResult == JNI_TRUE);
          err = apiCommonAppend(&put, op, shouldFlush == JNI_TRUE, needResult == JNI_TRUE);
        }
        VEKT_TRACE(JniCommon, Debug, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        put.releaseAllKeyValues();
        put.resetInternalReference();
        return err;
      });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_IncrementRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject incrObj, jboolean shouldFlush,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return Increment(env, clntPtr, filePtr, incrObj, shouldFlush, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_AppendRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject putObj, jboolean needResult,
    jboolean shouldFlush, jobject userInfo) {
  return kEntry.Run(
      [&] { return Append(env, clntPtr, filePtr, putObj, needResult, shouldFlush, userInfo); });
}

}  // extern "C"
