// Puts and deletes from Java: each Java put object becomes a VektJniPut that the put buffers take
// over, send with the other rows of their range and complete, and the flush of everything a table
// has buffered. A put's asynchronous or buffered completion reaches Java on the flusher that sent
// it, as one done() upcall on the first such put of the buffer.
//
// Both natives hold a JavaCallerFrame: a flush that this thread sends itself calls done() here,
// and an exception it throws reaches the native's caller when the native returns.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/table/put_adapter.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "cluster/settings/java_upcall.h"
#include "table/ops/puts.h"
#include "table/ops/table_admin_ops.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

const TableFrame kPutFrame = {
    .badHandleLine = "JNI PutOrDeleteRPC, Invalid inode%llu.%llu.%llu",
    .badHandleLevel = TraceLevel::Debug,
    .badHandleCode = EINVAL,
    .flushFailedCode = EIO,
    .exitLine = " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld",
};

int PutOrDelete(JNIEnv* env, jlong clntPtr, jlong filePtr, jobjectArray putArray,
                jboolean shouldBlock, jboolean shouldFlush, jboolean isRowMut, jobject userInfo) {
  const JavaCallerFrame caller(env);
  return RunOnTable(
      kPutFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        const jsize n = putArray != nullptr ? env->GetArrayLength(putArray) : 0;
        VEKT_TRACE(JniCommon, Debug,
                   " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, "
                   "flush=%lld, rowMut=%lld",
                   inode.name().c_str(), static_cast<long long>(n), shouldBlock == JNI_TRUE,
                   shouldFlush == JNI_TRUE, isRowMut == JNI_TRUE);
        if (putArray == nullptr) return EINVAL;
        if (n == 0) return 0;
        std::vector<std::unique_ptr<VektJniPut>> made;
        made.reserve(static_cast<size_t>(n));
        // The array's class vouches for its puts once, when it can.
        const PutFieldsInfo* const ids = PutFieldsInfo::GetInfoForElements(env, putArray);
        for (jsize i = 0; i < n; ++i) {
          jobject element = env->GetObjectArrayElement(putArray, i);
          if (element == nullptr) {
            VEKT_TRACE(JniCommon, Err,
                       "PutRowMut failed for table %s, error: Mismatch in number of rows in a put "
                       "request received",
                       inode.name().c_str());
            return EINVAL;
          }
          made.push_back(std::make_unique<VektJniPut>(env, element, ids));
          if (!made.back()->ok() || !made.back()->HasKey()) return EINVAL;
          // However many rows a call brings, it holds no local reference per row. A row the
          // buffers would hold by a local reference is dead once this returns: none goes in.
          if (!made.back()->HoldGlobally()) {
            env->ExceptionClear();
            VEKT_TRACE(JniCommon, Err,
                       "PutRowMut failed for table %s, error: no room for a reference to row "
                       "%lld",
                       inode.name().c_str(), static_cast<long long>(i));
            return ENOMEM;
          }
        }
        // From here the layer owns every row: those it buffers, and those it refuses, which it
        // destroys.
        std::vector<ApiCommonPut*> puts;
        puts.reserve(made.size());
        for (auto& put : made) puts.push_back(put.release());
        int err = apiCommonPutOrDelete(puts, table, shouldFlush == JNI_TRUE,
                                       shouldBlock == JNI_TRUE, isRowMut == JNI_TRUE);
        // A flush of another thread that failed while these rows went in.
        if (auto* buffered = table.state.puts().get<TablePuts>();
            buffered != nullptr && buffered->check_and_clear_periodic_flush() != 0 && err == 0) {
          err = EIO;
        }
        return err;
      },
      [&](int64_t ms, Inode& inode) {
        VEKT_TRACE(JniCommon, Err, "PutOrDelete() operation for table %s took %lld ms",
                   inode.name().c_str(), static_cast<long long>(ms));
      });
}

// No user: the thread's stays as the last native set it. A failed background flush answers its
// own code.
const TableFrame kFlushFrame = {
    .badHandleCode = EINVAL,
    .setsUser = false,
    .answersFlushError = true,
};

int FlushPuts(JNIEnv* env, jlong clntPtr, jlong filePtr) {
  const JavaCallerFrame caller(env);
  return RunOnTable(
      kFlushFrame, env, clntPtr, filePtr, /*userInfo=*/nullptr,
      [](VekClient&, Inode& inode, OpTable& table) {
        VEKT_TRACE(JniCommon, Debug, " -- Enter JNI FlushPuts -- table %s", inode.name().c_str());
        const int err = apiCommonFlushPuts(table);
        VEKT_TRACE(JniCommon, Debug, " -- Exit JNI FlushPuts -- table %s", inode.name().c_str());
        return err;
      },
      [](int64_t) {});
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_PutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray putArray, jboolean shouldBlock,
    jboolean shouldFlush, jboolean isRowMut, jobject userInfo) {
  return kEntry.Run([&] {
    return PutOrDelete(env, clntPtr, filePtr, putArray, shouldBlock, shouldFlush, isRowMut,
                       userInfo);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_FlushPuts(JNIEnv* env, jclass,
                                                                     jlong clntPtr, jlong filePtr) {
  return kEntry.Run([&] { return FlushPuts(env, clntPtr, filePtr); });
}

}  // extern "C"
