// The conditional changes of one row of a document table from Java: records that replace the
// row's documents or a delete of the row, mutations under a condition, and mutations without
// one. Each native reads its buffers, checked each by its own kind, into views that the layer's
// update-and-get takes as they are; the outcome reaches Java through VektJniUpdateAndGet.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/byte_buffer_view.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/ops/row_ops.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Serves three Java calls that change one row of a document table through a single routine,
// steered by a constant table of wording and switches for each call. The routine refuses bad
// arguments in stages, reads the key, records and condition into buffer views, and passes
// references into those views to one RPC. The views must therefore live until the RPC returns.
// Results take two ways back: the return code goes to the Java caller, while the condition's
// outcome, status and row counts are written into fields of a Java object by a callback adapter.
constexpr Entry kEntry = {Module::JniCommon};

// Where the layer reports an update-and-get into the Java object, which it borrows.
class VektJniUpdateAndGet : public ApiCommonUpdateAndGet {
 public:
  // Takes no new reference and keeps env, so an instance is good only on the calling thread and
  // within the native call that received uag. ids must belong to the class of uag, and is used
  // without a null test.
  VektJniUpdateAndGet(JNIEnv* env, jobject uag, const UpdateAndGetFieldsInfo* ids)
      : env_(env), uagObj_(uag), ids_(ids) {}

  void setStatus(int status) override { env_->SetIntField(uagObj_, ids_->FID_UAGstatus, status); }
  void setConditionSuccess(bool held) override {
    env_->SetBooleanField(uagObj_, ids_->FID_UAGconditionSuccess, held ? JNI_TRUE : JNI_FALSE);
  }
  // Shares one Java field with setStatus, so whichever of the two is called last decides what Java
  // reads.
  void setUpdateStatus(int status) override { setStatus(status); }
  // Turns a code into a flag: 0 becomes true and any other value false.
  void setConditionStatus(int status) override { setConditionSuccess(status == 0); }
  // Counts the reply's rows applied and failed, and goes on with the call's own code, so that the
  // layer follows a moved or split tablet and a failed call never ends as a success.
  int processResponse(const UpdateAndGetResponse* reply, int inErr) override {
    // Without a reply the two count fields keep what Java had in them.
    if (reply == nullptr) return inErr;
    jint applied = 0;
    jint failed = 0;
    for (const UpdateAndGetResponse_Row& row : reply->rows()) {
      // The conditional picks the counter itself, and the increment then applies to it. Rows with
      // (condition, update) statuses (0,0), (0,5) and (2,0) give applied 1 and failed 2: a row
      // counts as applied only if both are zero.
      ++(row.condition_status() == 0 && row.update_status() == 0 ? applied : failed);
    }
    // Written for an empty reply too, which sets both counts to 0.
    env_->SetIntField(uagObj_, ids_->FID_UAGnumSuccess, applied);
    env_->SetIntField(uagObj_, ids_->FID_UAGnumFailed, failed);
    return inErr;
  }

 private:
  JNIEnv* const env_;
  const jobject uagObj_;
  const UpdateAndGetFieldsInfo* const ids_;
};

// How the three natives differ.
struct DocumentForm {
  // These texts are chosen at run time, so their placeholders must fit the arguments at the place
  // of use. A fid stands for three numbers: this one takes a string and then cid, cinum and uniq.
  const char* enter;         // path, fid
  const char* badHandle;     // fid
  const char* notDocument;   // path
  const char* firstEnter;    // path, fid, families; null for none
  const char* badKey;        // fid, length
  const char* badDirectKey;  // fid, address, capacity
  const char* countLine;     // records, ids
  // Takes the fid, a zero and the delete flag. It may be null only where condition is false, since
  // it is then never reached.
  const char* badCondition;
  const char* keyLine;
  const char* exit;  // path, fid, code
  // When false, a condition in the call is not read and the RPC gets an empty one.
  bool condition;
  bool wholeCondition;  // a heap condition is its whole backing array
  // Makes records mandatory, and is passed on to the RPC to tell mutations from whole documents.
  bool mutations;
};

// The one form that accepts a call without records, provided that it is a delete.
const DocumentForm kReplace = {
    .enter = "-- Enter JNI CheckAndReplaceOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
    .badHandle = "Invalid operation CheckAndReplaceOrDeleteRPC on %llu.%llu.%llu",
    .notDocument = "CheckAndReplaceOrDeleteRPC not supported for non-json table %s",
    .firstEnter = nullptr,
    .badKey = "Invalid key for checkAndReplace/Delete operation %llu.%llu.%llu - %lld",
    .badDirectKey = "Invalid key for checkAndReplace/Delete operation %llu.%llu.%llu - %p/%lld",
    .countLine = "Invalid list of family ids - expected%lld, but familyList has %lld",
    .badCondition =
        "Invalid condition for checkAndReplaceDec operation %llu.%llu.%llu - %lld "
        "isDel=%lld",
    .keyLine = "CheckAndReplaceOrDelete key=%s",
    .exit = "-- Exit JNI CheckAndReplaceOrDeleteRPC for %s, fid = %llu.%llu.%llu err=%lld",
    .condition = true,
    .wholeCondition = true,
    .mutations = false,
};
// Reads its condition as a record, where kReplace takes the whole of a heap buffer's array.
const DocumentForm kMutate = {
    .enter = "-- Enter JNI CheckAndMutate -- table %s, fid = %llu.%llu.%llu",
    .badHandle = "Invalid operation CheckAndMutate on %llu.%llu.%llu",
    .notDocument = "CheckAndMutate not supported for non-json table %s",
    .firstEnter = nullptr,
    .badKey = "Invalid key for checkAndMutate operation %llu.%llu.%llu - %lld",
    .badDirectKey = "Invalid key for checkAndMutate operation %llu.%llu.%llu -%p/%lld",
    .countLine = "Invalid list of family ids/record mutations, recs=%lld and familyList has %lld",
    .badCondition = "Invalid mutation for update operation %llu.%llu.%llu - %lld isDel=%lld",
    .keyLine = "CheckAndMutate Key key=%s",
    .exit = "-- Exit JNI CheckAndMutate for %s, fid = %llu.%llu.%llu err=%lld",
    .condition = true,
    .wholeCondition = false,
    .mutations = true,
};
// The only form with a firstEnter text, so its calls are traced once before the table type is
// tested and again inside the runner.
const DocumentForm kUpdate = {
    .enter = "-- Enter JNI updateRecord -- table %s, fid = %llu.%llu.%llu",
    .badHandle = "Invalid operation updateRecord on %llu.%llu.%llu",
    .notDocument = "updateRecord not supported for non-json table %s",
    .firstEnter = "-- Enter JNI updateRecord -- table %s,fid = %llu.%llu.%llu fam=%lld",
    .badKey = "Invalid key for updateRecord operation %llu.%llu.%llu - %lld",
    .badDirectKey = "Invalid key for updateRecord operation %llu.%llu.%llu - %p/%lld",
    .countLine = "Invalid list of family ids/record mutations, recs=%lld and familyList has %lld",
    .badCondition = nullptr,
    .keyLine = "updateRecord key=%s",
    .exit = "-- Exit JNI updateRecord for %s, fid = %llu.%llu.%llu err=%lld",
    .condition = false,
    .wholeCondition = false,
    .mutations = true,
};

// The natives fill this by position, so the order of the fields matters: swapping the neighbouring
// shouldFlush and isDelete would still compile and would exchange their meaning. The references
// are borrowed from the native call.
struct DocumentCall {
  jobject key;
  jobjectArray records;  // null: none, which only a delete may send
  // Needed for a delete as well. When records are present, entry i is the family of record i.
  jintArray familyIds;
  jbyteArray rowConstraint;
  jobject condition;
  bool shouldFlush;
  bool isDelete;
  jobject uag;
};

const TableFrame kDocumentFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
    // The layer follows a stale tablet itself, and its ESTALE goes back to Java unchanged.
    .dropStalePath = false,
};

// Checks that need only the arguments and the table's type come first and return before
// RunOnTable. Reading the buffers and comparing their counts happens inside it, so a malformed
// buffer is reported only once the runner has let the call through.
int ChangeDocument(const DocumentForm& form, JNIEnv* env, jlong clntPtr, jlong filePtr,
                   const DocumentCall& call, jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    JniLongTrace(TraceLevel::Err, form.badHandle, fid.cid, fid.cinum, fid.uniq);
    return -EINVAL;
  }
  Inode& inode = held.inode();
  // Precedes the null check of familyIds below, hence the fallback to 0 families here.
  if (form.firstEnter != nullptr) {
    const FidNumbers fid = NumbersOf(inode);
    JniLongTrace(
        TraceLevel::Debug, form.firstEnter, inode.name().c_str(), fid.cid, fid.cinum, fid.uniq,
        static_cast<long long>(call.familyIds != nullptr ? env->GetArrayLength(call.familyIds)
                                                         : 0));
  }
  if (!ClientOf(clntPtr)->OpTableOf(inode).isJson()) {
    JniLongTrace(TraceLevel::Err, form.notDocument, inode.name().c_str());
    return -EOPNOTSUPP;
  }
  // Reached with effect only by kReplace; the forms with mutations have their missing records
  // refused by the next test, without a trace.
  if (!form.mutations && call.records == nullptr && !call.isDelete) {
    VEKT_TRACE(JniCommon, Err,
               "Invalid empty object being inserted in CheckAndReplace request for table %s",
               inode.name().c_str());
    return -EINVAL;
  }
  // What the Java client always passes, refused here rather than followed.
  if (call.key == nullptr || call.uag == nullptr || call.familyIds == nullptr ||
      (form.mutations && call.records == nullptr)) {
    // Has to precede the lookup of the field ids and the GetArrayLength calls in the lambda, which
    // need real objects.
    return -EINVAL;
  }
  // Resolved before the RPC, so an object without usable fields is refused while the row is still
  // unchanged.
  const UpdateAndGetFieldsInfo* ids = UpdateAndGetFieldsInfo::GetInfo(env, call.uag);
  if (ids == nullptr) return -EINVAL;
  return RunOnTable(
      kDocumentFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& table, OpTable& op) -> int {
        const FidNumbers fid = NumbersOf(table);
        JniLongTrace(TraceLevel::Debug, form.enter, table.name().c_str(), fid.cid, fid.cinum,
                     fid.uniq);
        ByteBufferView key;
        // An empty key is refused just like an unreadable one.
        if (key.ReadRecord(env, call.key) != 0 || key.bytes().empty()) {
          // The address and capacity queries are meant for direct buffers; for a heap buffer the
          // number of bytes read is traced instead.
          if (key.direct()) {
            JniLongTrace(TraceLevel::Err, form.badDirectKey, fid.cid, fid.cinum, fid.uniq,
                         env->GetDirectBufferAddress(call.key),
                         static_cast<long long>(env->GetDirectBufferCapacity(call.key)));
          } else {
            JniLongTrace(TraceLevel::Err, form.badKey, fid.cid, fid.cinum, fid.uniq,
                         static_cast<long long>(key.bytes().size()));
          }
          return -EINVAL;
        }
        const jsize n = env->GetArrayLength(call.familyIds);
        // Two records with three family ids give -EINVAL. A null array skips the comparison, so a
        // delete can name families without sending records.
        if (call.records != nullptr && env->GetArrayLength(call.records) != n) {
          JniLongTrace(TraceLevel::Err, form.countLine,
                       static_cast<long long>(env->GetArrayLength(call.records)),
                       static_cast<long long>(n));
          return -EINVAL;
        }
        const IntElements familyIds(env, call.familyIds, JNI_ABORT);
        const ByteElements rowConstraint(env, call.rowConstraint, JNI_ABORT);
        // Created at full size, so no view moves while records refers to its bytes. Both vectors
        // are indexed like familyIds.
        std::vector<ByteBufferView> views(static_cast<size_t>(n));
        std::vector<StringRef> records(static_cast<size_t>(n));
        for (jsize i = 0; call.records != nullptr && i < n; ++i) {
          // Released at the end of each round, so the number of local references does not grow
          // with the number of records.
          const LocalRef<jobject> record(env, env->GetObjectArrayElement(call.records, i));
          // A null element keeps its place as a default StringRef. With records a, null, b and
          // families 1, 2, 3, b still belongs to family 3.
          if (record.get() == nullptr) continue;
          ByteBufferView& view = views[static_cast<size_t>(i)];
          if (view.ReadRecord(env, record.get()) != 0) {
            VEKT_TRACE(JniCommon, Err,
                       "Invalid mutation for update operation %llu.%llu.%llu - %lld", fid.cid,
                       fid.cinum, fid.uniq, 0LL);
            return -EINVAL;
          }
          records[static_cast<size_t>(i)] = StringRef(view.bytes());
        }
        // Declared outside the branch because condition points into this view and is used by the
        // RPC further down. If no condition is read, both stay at their defaults.
        ByteBufferView conditionView;
        StringRef condition;
        if (form.condition && call.condition != nullptr) {
          const int err = form.wholeCondition ? conditionView.ReadWhole(env, call.condition)
                                              : conditionView.ReadRecord(env, call.condition);
          // The test for emptiness applies to heap buffers only; a direct buffer is refused just
          // when reading it fails.
          if (err != 0 || (!conditionView.direct() && conditionView.bytes().empty())) {
            JniLongTrace(TraceLevel::Err, form.badCondition, fid.cid, fid.cinum, fid.uniq, 0LL,
                         static_cast<long long>(call.isDelete));
            return -EINVAL;
          }
          condition = StringRef(conditionView.bytes());
        }
        const StringRef keyRef(key.bytes());
        VEKT_TRACE(JniCommon, Debug, "%s %s", form.keyLine, Printable(keyRef.view()));
        VektJniUpdateAndGet uag(env, call.uag, ids);
        // Java bytes are signed, so the pointer is cast to the unsigned type without copying.
        const auto* constraint = reinterpret_cast<const uint8_t*>(rowConstraint.data());
        // Everything passed by pointer is a local of this lambda or borrowed from the native call,
        // so it stays valid for the length of this call. The number of families also tells how
        // many entries records has.
        const int err = apiCommonUpdateAndGetRPC(
            &uag, op, call.shouldFlush, &keyRef, records.data(), familyIds.data(),
            static_cast<int>(familyIds.size()), constraint, static_cast<int>(rowConstraint.size()),
            condition, call.isDelete, form.mutations,
            /*isChangelog=*/false);
        JniLongTrace(TraceLevel::Debug, form.exit, table.name().c_str(), fid.cid, fid.cinum,
                     fid.uniq, static_cast<long long>(err));
        // The code goes back as the RPC gave it; a condition that did not hold is told through
        // uag.
        return err;
      });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Only this native lets Java choose a delete, and so only here may serRecords be null.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_CheckAndReplaceOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray serRecords,
    jintArray reocrdFamilyIds, jbyteArray serRowConstraint, jobject condition, jboolean shouldFlush,
    jboolean isDelete, jobject muag, jobject userInfo) {
  return kEntry.Run([&] {
    return ChangeDocument(kReplace, env, clntPtr, filePtr,
                          {jkey, serRecords, reocrdFamilyIds, serRowConstraint, condition,
                           shouldFlush == JNI_TRUE, isDelete == JNI_TRUE, muag},
                          userInfo);
  });
}

// Has no delete flag in its signature, so isDelete is fixed at false and recordMutations must be
// present.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_CheckAndMutateRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray recordMutations,
    jintArray mutationsFamilyIds, jbyteArray serRowConstraint, jobject condition,
    jboolean shouldFlush, jobject muag, jobject userInfo) {
  return kEntry.Run([&] {
    return ChangeDocument(kMutate, env, clntPtr, filePtr,
                          {jkey, recordMutations, mutationsFamilyIds, serRowConstraint, condition,
                           shouldFlush == JNI_TRUE, false, muag},
                          userInfo);
  });
}

// Takes no condition from Java and fills that slot with nullptr; serRowConstraint is still passed
// on.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_UpdateRecordRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jkey, jobjectArray recordMutations,
    jintArray jfamilyIds, jbyteArray serRowConstraint, jboolean shouldFlush, jobject muag,
    jobject userInfo) {
  return kEntry.Run([&] {
    return ChangeDocument(kUpdate, env, clntPtr, filePtr,
                          {jkey, recordMutations, jfamilyIds, serRowConstraint, nullptr,
                           shouldFlush == JNI_TRUE, false, muag},
                          userInfo);
  });
}

}  // extern "C"
