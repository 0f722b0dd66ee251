// The native of com.vekt.fs.jni.ZazeRavent that runs one tier operation on a file by path
// (offload, recall, abort, transfer status, or the local report of whether data is still on the
// file servers). The operation's own outcome travels in the JNIFileTierStatus it returns; the
// error object hears only of the native's own refusals.

#include <jni.h>

#include <cerrno>
#include <cstdint>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/result_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "proto/ferrygateway.pb.h"
#include "tier/ops/tier_op.h"
#include "tier/ops/tier_op_request.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Java's texts are as long as the buffers that older callers gave the operation.
constexpr int kMessageBytes = 120;
constexpr int kGatewayBytes = 80;

// The transfer id and counts of the gateway's reply; zeros for any part it lacks, and for a
// missing second hash word.
struct TransferFigures {
  int64_t shaHigh = 0;
  int64_t shaLow = 0;
  int64_t uniq = 0;
  int completed = 0;
  int failed = 0;
  int total = 0;
};

TransferFigures FiguresOf(const TierOpResult& result) {
  TransferFigures figures;
  if (!result.respValid) return figures;
  const ferrygateway::FileTransferResponse& resp = result.resp;
  if (resp.has_ftid()) {
    const ferrygateway::FileTransferId& id = resp.ftid();
    if (id.shahash_size() > 0) figures.shaHigh = static_cast<int64_t>(id.shahash(0));
    if (id.shahash_size() > 1) figures.shaLow = static_cast<int64_t>(id.shahash(1));
    figures.uniq = static_cast<int64_t>(id.uniq());
  }
  if (resp.has_stats()) {
    figures.completed = resp.stats().completedfids();
    figures.failed = resp.stats().failedfids();
    figures.total = resp.stats().totalfids();
  }
  return figures;
}

jobject TierOp(JNIEnv* env, jlong clntPtr, jint op, jstring jpath, jboolean verbose,
               jboolean blocking, jlong jshaHigh, jlong jshaLow, jlong juniq, jobject errorValue,
               jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "tierOp %d failed, could not get name", static_cast<int>(op));
    return nullptr;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI tierOp -- %s", path);
  VekClient* const client = ClientOf(clntPtr);
  jobject status = nullptr;
  int err = 0;
  if (path[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "tierOp failed, invalid path, path name length of 0");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    TierOpResult result;
    const int tierOpStatus = client->tierOps().TierOp({.name = path,
                                                       .iop = op,
                                                       .verbose = verbose == JNI_TRUE,
                                                       .blocking = blocking == JNI_TRUE,
                                                       .shaHigh = jshaHigh,
                                                       .shaLow = jshaLow,
                                                       .uniq = juniq},
                                                      &result);
    char message[kMessageBytes] = "";
    char gateway[kGatewayBytes] = "";
    CopyTierText(result.retMsg, message, sizeof(message));
    CopyTierText(result.gw, gateway, sizeof(gateway));
    const TransferFigures figures = FiguresOf(result);
    status = createFileTierStatus(env, tierOpStatus, gateway[0] != '\0' ? gateway : nullptr,
                                  figures.shaHigh, figures.shaLow, figures.uniq,
                                  message[0] != '\0' ? message : nullptr, figures.completed,
                                  figures.failed, figures.total, result.retOpcode);
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI tierOp -- %s", path);
  FillErrorAndTrailPath(env, Positive(err), errorValue);
  return status;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The outcome of tier operation `op` (a FileTierOp) on the file at `path`, or null when the
// native refused before running it; an unknown operation gives a status of 0 and nothing else.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_ZazeRavent_tierOp(
    JNIEnv* env, jobject, jlong clntPtr, jint op, jstring path, jboolean verbose, jboolean blocking,
    jlong jshaHigh, jlong jshaLow, jlong juniq, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return TierOp(env, clntPtr, op, path, verbose, blocking, jshaHigh, jshaLow, juniq, errorValue,
                  userInfo);
  });
}

}  // extern "C"
