/*
 * Runs compression, decompression, encryption, serialisation and caller-supplied functions either
 * inside the call or on a pool of queue threads. Each entry point fills the caller's work area
 * through Prepare, and Submit or Enq then picks the place to run. HandleCompDecomp does the work
 * in both cases and leaves the result in `err`, which goes to the callback. The work area carries
 * the arguments, the result and the dispatch node for both trips, so it and the buffers it points
 * to must stay alive and unshared until the callback.
 */
#include "compress/compression.h"

#include <google/protobuf/message_lite.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "compress/compressor.h"
#include "dispatch/dispatch.h"
#include "security/payload_cipher.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

constexpr int kMaxThreads = CpuQ_CompressMax - CpuQ_Compress1 + 1;

std::string ThreadNamePrefix(const char* processName, int instanceId, bool isFsrv) {
  if (isFsrv) return "fsrv" + std::to_string(instanceId) + ".";
  if (processName != nullptr) return processName;
  char own[16] = "";
  pthread_getname_np(pthread_self(), own, sizeof(own));
  return own;
}

// Must run on the submitting thread, because it records that thread's queue and instance as the
// place for the callback. It also clears what an earlier use of the work area left behind, so
// callers set `afterMilliSecs` only afterwards.
void Prepare(CompressionWA* wa, WorkerFunc* workerFunc, void* workerArg, CallbackFunc* cb,
             void* cbarg) {
  wa->err = 0;
  wa->cbQid = GetMyQid(&wa->cbInstance);
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->afterMilliSecs = 0;
  wa->workerFunc = workerFunc;
  wa->workerArg = workerArg;
}

// One layout serves both directions: compression reads `buf` and writes `iov`, decompression the
// reverse. The casts drop const only to fit it; the input side is still just read.
void PrepareBlock(CompressionWA* wa, bool doCompress, uint32_t type, const uint8_t* buf,
                  uint32_t buflen, const iovec* iov, int nIov) {
  wa->doCompress = doCompress;
  wa->verifyCRC = false;
  wa->compressionType = type;
  wa->buf = const_cast<uint8_t*>(buf);
  wa->buflen = buflen;
  wa->iov = const_cast<iovec*>(iov);
  wa->nIov = nIov;
}

// `workerFunc` is tested first because RunWorker and AddTimed leave the block fields unset. The
// checksum covers the compressed pieces and is compared before decompression, so a mismatch leaves
// the output untouched.
void HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch) {
  if (wa->workerFunc != nullptr) {
    wa->workerFunc(wa->workerArg, scratch);
  } else if (wa->doCompress) {
    wa->err = Compressor::Compress(wa->compressionType, wa->buf, wa->buflen, wa->iov, wa->nIov,
                                   wa->retlen, wa->crcOut, scratch);
  } else if (wa->verifyCRC && XorCrc32::ComputeUnalign(wa->iov, wa->nIov, 0) != wa->crc) {
    wa->err = EBADE;
  } else {
    const int result = Compressor::Decompress(wa->compressionType, wa->iov, wa->nIov, wa->buf,
                                              static_cast<int>(wa->buflen), scratch);
    // A non-negative result carries no error and becomes 0; a result of -5 becomes 5.
    wa->err = result < 0 ? -result : 0;
  }
}

void DoSerialize(void* arg, void* /*scratch*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  const auto* message = static_cast<const google::protobuf::MessageLite*>(wa->msgObj);
  const size_t size = message->ByteSizeLong();
  *wa->actualLen = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
  if (size > wa->buflen || size > INT_MAX) {
    wa->err = ENOMEM;
  } else {
    // Relies on the sizes cached by ByteSizeLong above, so the message must not change in between.
    message->SerializeWithCachedSizesToArray(wa->buf);
  }
}

// The generic lambda lets the buffer and the iovec form share one call; for the latter, the
// lengths are piece counts. The result goes into the embedded work area, from which the callback's
// code is taken.
void EncryptDecryptWorker(void* arg, void* /*scratch*/) {
  auto* wa = static_cast<SecurityWA*>(arg);
  const auto run = [wa](auto in, int inLen, auto out, int outLen) {
    return wa->isEncrypt ? PayloadCipher::Encrypt(wa->key, in, inLen, out, outLen, wa->retlen)
                         : PayloadCipher::Decrypt(wa->key, in, inLen, out, outLen, wa->retlen);
  };
  int& err = wa->compressionwa.err;
  if (wa->inBuf != nullptr && wa->outBuf != nullptr) {
    err = run(wa->inBuf, wa->inBufLen, wa->outBuf, wa->outBufLen);
  } else if (wa->inIov != nullptr && wa->outIov != nullptr) {
    err = run(wa->inIov, wa->inIovLen, wa->outIov, wa->outIovLen);
  } else {
    err = EINVAL;
  }
}

// Only decides whether a worker is worthwhile. A negative length counts as 0, since converted to
// size_t it would look huge.
size_t InputSize(const SecurityWA& wa) {
  if (wa.inBuf != nullptr) return std::max(wa.inBufLen, 0);
  size_t size = 0;
  for (int i = 0; wa.inIov != nullptr && i < wa.inIovLen; ++i) size += wa.inIov[i].iov_len;
  return size;
}

}  // namespace

void Compression::Initialize(int numBgThreads, const char* processName, int instanceId,
                             bool isFsrv) {
  instanceId_ = instanceId;
  const std::string prefix = ThreadNamePrefix(processName, instanceId, isFsrv) + "Compr";
  for (int i = 0; i < std::min(numBgThreads, kMaxThreads); ++i) {
    const std::string name = prefix + std::to_string(i);
    // Stopping at the first failure keeps the served queues contiguous from CpuQ_Compress1, which
    // Enq's modulo depends on.
    if (StartQueueThread(name.c_str(), instanceId, CpuQ_Compress1 + i) != 0) break;
    ++numThreads_;
  }
}

void Compression::Compress(uint32_t type, const uint8_t* inBuf, uint32_t inLen, iovec* ovec,
                           int nOvec, uint16_t* retlen, uint32_t* crc, CallbackFunc* cb,
                           void* cbarg, CompressionWA* wa) {
  Prepare(wa, nullptr, nullptr, cb, cbarg);
  PrepareBlock(wa, /*doCompress=*/true, type, inBuf, inLen, ovec, nOvec);
  wa->retlen = retlen;
  wa->crcOut = crc;
  // With the limit at 16384, an input of 16384 bytes runs inline and one of 16385 goes to a
  // worker.
  Submit(wa, inLen > MinLenForCtxSwitch);
}

void Compression::Decompress(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf,
                             uint32_t outLen, CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  Prepare(wa, nullptr, nullptr, cb, cbarg);
  PrepareBlock(wa, /*doCompress=*/false, type, outBuf, outLen, ivec, nIvec);
  Submit(wa, outLen > MinLenForCtxSwitch);
}

void Compression::DecompressAndVerifyCRC(uint32_t type, const iovec* ivec, int nIvec,
                                         uint8_t* outBuf, uint32_t outLen, uint32_t crc,
                                         CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  Prepare(wa, nullptr, nullptr, cb, cbarg);
  PrepareBlock(wa, /*doCompress=*/false, type, outBuf, outLen, ivec, nIvec);
  // Set after PrepareBlock, which clears it.
  wa->verifyCRC = true;
  wa->crc = crc;
  Submit(wa, true);
}

void Compression::EncryptDecryptCommon(bool isEncrypt, Security* /*security*/, const Key* key,
                                       const uint8_t* inBuf, int inBufLen, iovec* inIov,
                                       int inIovLen, uint8_t* outBuf, int outBufLen, iovec* outIov,
                                       int outIovLen, int* retlen, CallbackFunc* cb, void* cbarg,
                                       SecurityWA* wa) {
  Prepare(&wa->compressionwa, EncryptDecryptWorker, wa, cb, cbarg);
  wa->isEncrypt = isEncrypt;
  wa->key = key;
  wa->inBuf = inBuf;
  wa->inBufLen = inBufLen;
  wa->inIov = inIov;
  wa->inIovLen = inIovLen;
  wa->outBuf = outBuf;
  wa->outBufLen = outBufLen;
  wa->outIov = outIov;
  wa->outIovLen = outIovLen;
  wa->retlen = retlen;
  Submit(&wa->compressionwa, InputSize(*wa) > MinLenForCtxSwitch);
}

void Compression::SerializeResponse(void* msgObj, int8_t* buf, uint32_t bufLen, uint32_t* actualLen,
                                    CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  wa->msgObj = msgObj;
  wa->buf = reinterpret_cast<uint8_t*>(buf);
  wa->buflen = bufLen;
  wa->actualLen = actualLen;
  // The work area doubles as the worker's argument; the fields set above survive because Prepare
  // does not touch them.
  RunWorker(wa, DoSerialize, cb, cbarg, wa);
}

void Compression::RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb, void* cbarg,
                            CompressionWA* wa) {
  Prepare(wa, workerFunc, workerArg, cb, cbarg);
  Submit(wa, true);
}

void Compression::AddTimed(uint64_t afterMilliSecs, void* workerArg, WorkerFunc* workerFunc,
                           CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  Prepare(wa, workerFunc, workerArg, cb, cbarg);
  wa->afterMilliSecs = afterMilliSecs;
  // A delay of 0 is queued like ordinary work.
  if (numThreads_ > 0) return Enq(wa);
  wa->err = EINVAL;
  if (cb != nullptr) cb(cbarg, EINVAL);
}

// The inline path calls back before returning, so a caller must not hold a lock that its callback
// takes.
void Compression::Submit(CompressionWA* wa, bool worthOffloading) {
  if (worthOffloading && numThreads_ > 0) return Enq(wa);
  HandleCompDecomp(wa, CreateCompressScratchMem());
  if (wa->cb != nullptr) wa->cb(wa->cbarg, wa->err);
}

void Compression::Enq(CompressionWA* wa) {
  wa->pool = this;
  const uint32_t myQid = wa->cbQid;
  // Each caller queue takes turns of its own: with three workers, its first four steps go to
  // workers 1, 2, 0 and 1.
  const uint64_t turn = numCalls_[myQid].fetch_add(1, std::memory_order_relaxed) + 1;
  // Counted before the hand-off; otherwise a quick worker could subtract first and wrap the
  // unsigned counter. A delayed step counts while it waits, too.
  inflightOps_.fetch_add(1, std::memory_order_relaxed);

  const bool delayed = wa->afterMilliSecs != 0;
  const bool onWorker = wa->cbInstance == instanceId_ && myQid >= CpuQ_Compress1 &&
                        myQid < CpuQ_Compress1 + numThreads_;
  // A caller already on one of this pool's workers can arm the timer directly; others first hop to
  // a worker queue, where HandleAddTimed arms it.
  if (delayed && onWorker) return HandleAddTimed(wa, 0);
  GlobalDispatch::ExecuteAt(wa->cbInstance, instanceId_, CpuQ_Compress1 + turn % numThreads_,
                            delayed ? HandleAddTimed : HandleCompressionWork, wa, 0,
                            GlobalDispatch::id(), &wa->globWA);
}

void Compression::HandleAddTimed(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  GlobalDispatch::AddTimed(wa->afterMilliSecs, HandleCompressionWork, wa, 0, 0, &wa->globWA);
}

void Compression::HandleCompressionWork(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  CompressorScratchMem scratch;
  HandleCompDecomp(wa, &scratch);
  // Subtracted before the callback, which may reuse the work area and should not find its own step
  // still in flight.
  wa->pool->inflightOps_.fetch_sub(1, std::memory_order_relaxed);

  if (wa->cb == nullptr) return;
  if (wa->cbQid == 0) return wa->cb(wa->cbarg, wa->err);
  // The dispatch node is free again by now, since the trip to the worker has ended, so it also
  // serves the way back.
  GlobalDispatch::ExecuteAt(GetMyInstanceId(), wa->cbInstance, wa->cbQid, wa->cb, wa->cbarg,
                            wa->err, GlobalDispatch::id(), &wa->globWA);
}

}  // namespace vekt::fs
