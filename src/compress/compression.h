#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "base/cpu_queue.h"
#include "compress/compression_wa.h"
#include "vekt/export.h"

namespace vekt::fs {

// Takes CPU-heavy steps off the dispatch threads. Its workers serve the compression queues of one
// instance and never end, so a pool with workers must live as long as the process.
//
// Any thread may submit once Initialize has returned. Every step ends in one `cb(cbarg, err)`:
//   - inside the call, when the pool has no workers or the step is too small for two hand-offs;
//   - else on the caller's queue, or on the worker for a caller that serves none.
class VEKT_EXPORT Compression {
 public:
  // Compression, decompression and encryption of more bytes than this go to a worker.
  static constexpr size_t MinLenForCtxSwitch = 16384;

  // Starts up to five workers; the pool makes do with those that could be started. A null
  // `processName` stands for the calling thread's name.
  void Initialize(int numBgThreads, const char* processName, int instanceId, bool isFsrv);

  // Steps handed to the workers and not yet finished.
  uint64_t InFlightOps() const { return inflightOps_.load(std::memory_order_relaxed); }

  // As Compressor::Compress; `err` is its negative code.
  void Compress(uint32_t type, const uint8_t* inBuf, uint32_t inLen, iovec* ovec, int nOvec,
                uint16_t* retlen, uint32_t* crc, CallbackFunc* cb, void* cbarg, CompressionWA* wa);

  // As Compressor::Decompress, with the same need for room; `err` is its code made positive.
  void Decompress(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf, uint32_t outLen,
                  CallbackFunc* cb, void* cbarg, CompressionWA* wa);

  // The same, but EBADE with `outBuf` untouched unless the pieces have the checksum `crc`.
  void DecompressAndVerifyCRC(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf,
                              uint32_t outLen, uint32_t crc, CallbackFunc* cb, void* cbarg,
                              CompressionWA* wa);

  // As Security::Encrypt or Decrypt, from buffer to buffer or from pieces to pieces; the other
  // form's arguments are null. `err` is their code, or EINVAL when neither form is complete.
  void EncryptDecryptCommon(bool isEncrypt, Security* security, const Key* key,
                            const uint8_t* inBuf, int inBufLen, iovec* inIov, int inIovLen,
                            uint8_t* outBuf, int outBufLen, iovec* outIov, int outIovLen,
                            int* retlen, CallbackFunc* cb, void* cbarg, SecurityWA* wa);

  // Serialises a protobuf message and stores its size in `actualLen`; ENOMEM if it does not fit.
  void SerializeResponse(void* msgObj, int8_t* buf, uint32_t bufLen, uint32_t* actualLen,
                         CallbackFunc* cb, void* cbarg, CompressionWA* wa);

  // Runs a function, which reports a failure by setting `wa->err`.
  void RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb, void* cbarg,
                 CompressionWA* wa);

  // The same after a delay. EINVAL, without running the function, on a pool without workers.
  void AddTimed(uint64_t afterMilliSecs, void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb,
                void* cbarg, CompressionWA* wa);

 private:
  void Submit(CompressionWA* wa, bool worthOffloading);
  void Enq(CompressionWA* wa);
  static void HandleAddTimed(void* arg, int err);
  static void HandleCompressionWork(void* arg, int err);

  int instanceId_ = 0;
  uint32_t numThreads_ = 0;
  // Turns among the workers, by the caller's queue id.
  std::array<std::atomic<uint64_t>, CpuQ_Max> numCalls_{};
  std::atomic<uint64_t> inflightOps_ = 0;
};

}  // namespace vekt::fs
