// The conditional mutations of a binary table from Java: a check of one cell before one put or
// delete, and puts of one row under a condition of absent columns or of a filter. Whether the
// condition held reaches Java through the first put's status; the result is the call's.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/put_adapter.h"
#include "api/jni/table/row_constraint.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "base/string_ref.h"
#include "table/ops/row_ops.h"
#include "table/tablet/tablet_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Turns two JNI calls into conditional row mutations on an open binary table, with a return code
// as the direct answer. Both calls take hold of the table first, refuse an unusable handle, and
// then hand a lambda to a table runner that gives it the inode and the table to operate on. Inside
// the lambda the Java arrays become views and put adapters, which must stay alive until the RPC
// returns because it is given pointers to them. The multi-put call also shares its adapters with a
// slow-call reporter, so they are kept outside the lambda.
constexpr Entry kEntry = {Module::JniCommon};

// The bytes of a Java byte[] argument, borrowed for the call; null for a null array.
class ByteArgument {
 public:
  // JNI_ABORT releases the elements without writing them back, which suits an argument that is
  // only read. When no elements were obtained, ref_ is built on a null pointer and get() hides it.
  ByteArgument(JNIEnv* env, jbyteArray array)
      : elements_(env, array, JNI_ABORT),
        ref_(reinterpret_cast<const char*>(elements_.ok() ? elements_.data() : nullptr),
             elements_.size()) {}

  // Callers can hand the result straight to the RPC, where null says that the argument is absent.
  // The pointer leads into this object, so the object must outlive the call that uses it.
  const StringRef* get() const { return elements_.ok() ? &ref_ : nullptr; }

 private:
  // Must stay declared before ref_: members are initialised in declaration order, and ref_ is
  // built from the pointer and size held here.
  const ByteElements elements_;
  const StringRef ref_;
};

// A copy of a Java key argument with a NUL after it.
std::unique_ptr<char[]> CopyKey(JNIEnv* env, jbyteArray jkey, StringRef* key) {
  // GetArrayLength needs a real array, so jkey must not be null; both callers refuse a null key
  // before they come here.
  const jsize size = env->GetArrayLength(jkey);
  // One byte more than the key, for the NUL. A key of 3 bytes takes 4, with bytes[3] as the NUL
  // and a StringRef length of 3; an empty key still gets a buffer of one byte.
  auto bytes = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
  env->GetByteArrayRegion(jkey, 0, size, reinterpret_cast<jbyte*>(bytes.get()));
  bytes[size] = '\0';
  *key = StringRef(bytes.get(), static_cast<size_t>(size));
  // Moving the unique_ptr out does not move the heap bytes, so *key stays valid for as long as the
  // caller keeps the returned buffer. Dropping the result would leave *key dangling.
  return bytes;
}

const TableFrame kCheckAndPutFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
    // The layer follows a stale tablet itself.
    .dropStalePath = false,
};

// Refuses in a fixed order: unusable handle, JSON table, then missing key or put. A null key on a
// JSON table therefore gives -EOPNOTSUPP, not -EINVAL. These refusals return before RunOnTable is
// entered.
int CheckAndPut(JNIEnv* env, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
                jint familyid, jbyteArray jcolumn, jbyteArray jvalue, jobject putObj,
                jboolean shouldFlush, jobject userInfo) {
  // Lives until the function returns, so it spans the whole RunOnTable call as well as the inode
  // reference taken from it below.
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Err, "Invalid operation CheckAndPutOrDeleteRPC on %llu.%llu.%llu",
               fid.cid, fid.cinum, fid.uniq);
    return -EINVAL;
  }
  Inode& inode = held.inode();
  if (ClientOf(clntPtr)->OpTableOf(inode).isJson()) {
    VEKT_TRACE(JniCommon, Err, "CheckAndPutOrDelete not supported for json table %s",
               inode.name().c_str());
    return -EOPNOTSUPP;
  }
  if (jkey == nullptr || putObj == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Invalid CheckAndPutOrDelete request for table %s",
               inode.name().c_str());
    return -EINVAL;
  }
  return RunOnTable(
      kCheckAndPutFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& table, OpTable& op) -> int {
        const FidNumbers fid = NumbersOf(table);
        VEKT_TRACE(JniCommon, Debug,
                   "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq);
        StringRef key;
        // keyBytes looks unused but owns the memory behind key, so it has to stay in scope until
        // the RPC is done.
        const std::unique_ptr<char[]> keyBytes = CopyKey(env, jkey, &key);
        // A null column or value array reaches the RPC as a null pointer and not as an empty
        // StringRef, which keeps the two cases apart.
        const ByteArgument column(env, jcolumn);
        const ByteArgument value(env, jvalue);
        VektJniPut put(env, putObj);
        // This is the answer when the put adapter could not be set up; the RPC is then skipped.
        int err = -EINVAL;
        if (put.ok()) {
          err = apiCommonCheckAndPutOrDeleteRPC(&put, op, shouldFlush == JNI_TRUE, &key, familyid,
                                                column.get(), value.get(), useCf == JNI_TRUE);
        }
        // Runs on both paths, whether or not the RPC was made, and only after it, since the RPC
        // works through &put.
        put.resetInternalReference();
        VEKT_TRACE(JniCommon, Debug,
                   "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq, err);
        return err;
      });
}

// Unlike kCheckAndPutFrame, this one leaves dropStalePath at its default.
const TableFrame kUpdateAndGetFrame = {
    .badHandleCode = -EINVAL,
    .flushFailedCode = -EIO,
};

// Works in three stages given to RunCheckedOnTable: argument checks, the body that builds the puts
// and sends them in one RPC, and a reporter that receives a time in milliseconds. The stages share
// made and missingRow by reference, so both are declared before the call.
int UpdateAndGet(JNIEnv* env, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
                 jboolean checkForNonExist, jobject jCheckConstraint, jbyteArray jfilter,
                 jobjectArray putArray, jboolean shouldFlush, jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Err, "Invalid operation UpdateAndGetRPC on %llu.%llu.%llu", fid.cid,
               fid.cinum, fid.uniq);
    return -EINVAL;
  }
  // After the background-flush test: a failed flush is answered whatever the call brings.
  const auto checks = [&](Inode& inode) -> std::optional<int> {
    if (jkey == nullptr) {
      VEKT_TRACE(JniCommon, Err, "Invalid UpdateAndGet request for table %s, missing row key",
                 inode.name().c_str());
      return -EINVAL;
    }
    // The two conditions exclude each other. The test is on the reference alone, so an empty
    // filter array counts as a filter too.
    if (jfilter != nullptr && checkForNonExist == JNI_TRUE) {
      VEKT_TRACE(JniCommon, Err,
                 "Invalid UpdateAndGet request for table %s, filter should not be set when check "
                 "for lack of column",
                 inode.name().c_str());
      return -EINVAL;
    }
    // The condition's columns are always sent.
    if (!RowConstraintFits(env, jCheckConstraint)) return -EINVAL;
    // An empty optional lets the call go on to the body; a value would be the answer.
    return std::nullopt;
  };
  // Owns the adapters through pointers, so their addresses stay fixed while the vector grows.
  std::vector<std::unique_ptr<VektJniPut>> made;
  bool missingRow = false;
  const int err = RunCheckedOnTable(
      kUpdateAndGetFrame, env, clntPtr, filePtr, userInfo, checks,
      [&](VekClient&, Inode& table, OpTable& op) -> int {
        const FidNumbers fid = NumbersOf(table);
        // A null array counts as zero puts and so meets the same -EINVAL as an empty one, before
        // the key is copied or any adapter is made.
        const jsize n = putArray != nullptr ? env->GetArrayLength(putArray) : 0;
        VEKT_TRACE(JniCommon, Debug,
                   " -- Enter JNI UpdateAndGetRPC -- table %s, fid = %llu.%llu.%llu, numRows= "
                   "%lld, flush=%lld, useCf=%lld",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq, n, shouldFlush == JNI_TRUE,
                   useCf == JNI_TRUE);
        if (n == 0) {
          VEKT_TRACE(JniCommon, Debug,
                     " -- Exit JNI UpdateAndGetRPC -- table %s, mutation is empty, error = %lld",
                     table.name().c_str(), -EINVAL);
          return -EINVAL;
        }
        StringRef key;
        const std::unique_ptr<char[]> keyBytes = CopyKey(env, jkey, &key);
        // The adapter gets a fresh local reference, not the argument's own.
        VektJniRowConstraint rc(env, env->NewLocalRef(jCheckConstraint), true);
        const ByteArgument filter(env, jfilter);
        int result = 0;
        // The array's class vouches for its puts once, when it can.
        const PutFieldsInfo* const ids = PutFieldsInfo::GetInfoForElements(env, putArray);
        // Stops at the first failure. If the third of five puts is not ok, made holds three
        // adapters, result is EINVAL and the RPC is not sent, so no put of the array is applied
        // alone.
        for (jsize i = 0; i < n && result == 0; ++i) {
          jobject element = env->GetObjectArrayElement(putArray, i);
          if (element == nullptr) {
            VEKT_TRACE(JniCommon, Err,
                       "UpdateAndGet failed for table %s, error: Mismatch in number of rows in a "
                       "put request received",
                       table.name().c_str());
            // Positive, with no slow-call or exit line.
            missingRow = true;
            return EINVAL;
          }
          // Stored before it is tested, so an adapter that fails is still owned by made and is
          // destroyed with the others.
          made.push_back(std::make_unique<VektJniPut>(env, element, ids));
          if (!made.back()->ok()) {
            result = EINVAL;
          } else if (!made.back()->HoldGlobally()) {
            // However many puts a call brings, it holds no local reference per put.
            env->ExceptionClear();
            // With the pending exception cleared above, further JNI calls are allowed again and
            // Java receives ENOMEM as a code instead of a thrown error.
            VEKT_TRACE(JniCommon, Err,
                       "UpdateAndGet failed for table %s, error: no room for a reference to row "
                       "%lld",
                       table.name().c_str(), static_cast<long long>(i));
            result = ENOMEM;
          }
        }
        if (result == 0) {
          // Borrowed pointers in array order; made keeps the ownership.
          std::vector<ApiCommonPut*> puts;
          puts.reserve(made.size());
          for (const auto& put : made) puts.push_back(put.get());
          result = apiCommonUpdateAndGetRPC(puts, op, shouldFlush == JNI_TRUE, &key,
                                            checkForNonExist == JNI_TRUE, &rc, filter.get(),
                                            useCf == JNI_TRUE, /*isChangelog=*/false);
        }
        rc.releaseInternalReference();
        VEKT_TRACE(JniCommon, Debug,
                   "-- Exit JNI UpdateAndGetRPC table %s, fid = %llu.%llu.%llu err=%lld",
                   table.name().c_str(), fid.cid, fid.cinum, fid.uniq, result);
        return result;
      },
      [&](int64_t ms) {
        if (missingRow) return;
        Inode& table = held.inode();
        const FidNumbers fid = NumbersOf(table);
        TabletEntry tablet;
        // Takes the key of the first put, not jkey. It is null when no adapter was made, for
        // example after an empty array.
        const StringRef* key = made.empty() ? nullptr : made.front()->getKey();
        // The null test must come first, because the lookup reads through key. If there is no key
        // or the lookup fails, the line below is traced without a tablet.
        if (key != nullptr &&
            ClientOf(clntPtr)->TableStateOf(table).GetTabletEntry(key->view(), &tablet) == 0) {
          VEKT_TRACE(JniCommon, Err,
                     "UpdateAndGet() operation for table %s with fid %llu.%llu.%llu, tablet "
                     "%llu.%llu.%llu took %lld ms",
                     table.name().c_str(), fid.cid, fid.cinum, fid.uniq,
                     static_cast<unsigned long long>(tablet.fid().cid),
                     static_cast<unsigned long long>(tablet.fid().cinum),
                     static_cast<unsigned long long>(tablet.fid().uniq),
                     static_cast<long long>(ms));
        } else {
          VEKT_TRACE(JniCommon, Err,
                     "UpdateAndGet() operation for table %s with fid %llu.%llu.%llu took %lld ms",
                     table.name().c_str(), fid.cid, fid.cinum, fid.uniq,
                     static_cast<long long>(ms));
        }
      });
  // From the last to the first.
  while (!made.empty()) made.pop_back();
  // The loop above fixes the order of destruction, which a vector's own destructor does not
  // promise. It comes after the runner has returned, when the reporter no longer needs the first
  // put.
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// JNI finds this function by its symbol unless it is registered explicitly, so the name has to
// follow the Java package, class and method.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jint familyid, jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, jboolean shouldFlush,
    jobject userInfo) {
  return kEntry.Run([&] {
    return CheckAndPut(env, clntPtr, filePtr, jkey, useCf, familyid, jcolumn, jvalue, putObj,
                       shouldFlush, userInfo);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_UpdateAndGetRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jboolean checkForNonExist, jobject jCheckConstraint, jbyteArray jfilter, jobjectArray putArray,
    jboolean shouldFlush, jobject userInfo) {
  return kEntry.Run([&] {
    return UpdateAndGet(env, clntPtr, filePtr, jkey, useCf, checkForNonExist, jCheckConstraint,
                        jfilter, putArray, shouldFlush, userInfo);
  });
}

}  // extern "C"
