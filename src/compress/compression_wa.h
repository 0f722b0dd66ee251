#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "dispatch/dispatch_wa.h"

namespace vekt::fs {

class Compression;
class Key;
class Security;

// A step of the caller's own; `scratch` is a CompressorScratchMem that it may use meanwhile.
using WorkerFunc = void(void* workerArg, void* scratch);

// One job on a compression queue. The caller owns it, as a rule inside its own work area, and
// leaves it alone from the submission until its callback has started. The RPC layer fills one
// itself for the messages that it serialises and parses on those queues.
struct CompressionWA {
  GlobalDispatchWA globWA;        // Carries the job to the worker, through its timer, and back.
  CompressionWA* next = nullptr;  // For the caller's own lists.

  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  int32_t cbQid = 0;  // The queue that runs `cb`.
  int32_t err = 0;    // What `cb` is told.

  // The uncompressed bytes, or the target of a serialisation.
  uint8_t* buf = nullptr;
  uint32_t buflen = 0;

  // The compressed bytes.
  iovec* iov = nullptr;
  int32_t nIov = 0;
  uint32_t compressionType = 0;
  bool doCompress = false;
  bool verifyCRC = false;
  uint32_t crc = 0;  // Expected when `verifyCRC` is set.
  uint16_t* retlen = nullptr;
  uint32_t* crcOut = nullptr;

  void* msgObj = nullptr;  // A google::protobuf::MessageLite.
  uint32_t* actualLen = nullptr;

  // When set, the job is this function instead of a compression or decompression.
  WorkerFunc* workerFunc = nullptr;
  void* workerArg = nullptr;
  uint64_t afterMilliSecs = 0;

  // The pool's own.
  Compression* pool = nullptr;
  int32_t cbInstance = 0;

  // The RPC layer's own.
  const Key* encryptionKey_ = nullptr;
  bool encryptionFlag_ = false;
};

// An encryption or decryption, from buffer to buffer when `inBuf` is set, else between piece lists.
struct SecurityWA {
  CompressionWA compressionwa;
  bool isEncrypt = false;
  const Key* key = nullptr;
  iovec* inIov = nullptr;
  int32_t inIovLen = 0;
  const uint8_t* inBuf = nullptr;
  int32_t inBufLen = 0;
  iovec* outIov = nullptr;
  int32_t outIovLen = 0;
  uint8_t* outBuf = nullptr;
  int32_t outBufLen = 0;
  int* retlen = nullptr;
};

}  // namespace vekt::fs
