/*
 * Runs zlib in one shot per block, with its allocations served from the scratch arena instead of
 * the heap. Both directions set up a stream through NewStream, finish it in a single call, end it
 * and then check that zlib gave back everything it took. Only after that clean-up is the result
 * code examined, so failed blocks pass through it too.
 */
#include "compress/zlib_compressor.h"

#define ZLIB_CONST
#include <zlib.h>

#include <cerrno>

#include "compress/block_io.h"

namespace vekt::fs {

std::atomic<uint64_t> zlibDeflateCount;
std::atomic<uint64_t> zlibInflateCount;

namespace {

// With these the deflate state just fits the arena.
constexpr int kLevel = 6;
// A window of 2^13 bytes costs deflate 4 * 8192 = 32768 bytes, and memory level 6 costs 2^15 =
// 32768 more. That leaves 6144 of the arena's 71680 for its state, so raising either constant by
// one overflows it.
constexpr int kWindowBits = 13;
constexpr int kMemLevel = 6;

void* AllocFunc(void* arena, unsigned items, unsigned size) {
  // Widened before multiplying, so the product cannot wrap at 32 bits. A null result makes zlib
  // report Z_MEM_ERROR.
  return static_cast<MemInfo*>(arena)->DumbAlloc(size_t{items} * size);
}

void FreeFunc(void* arena, void* block) { static_cast<MemInfo*>(arena)->DumbFree(block); }

// Returning the stream by value works only because zlib is not initialised on it yet: its state
// later points back at the stream, which must then stay where it is.
z_stream NewStream(ZLIBScratchMem& memory, std::span<const uint8_t> in, std::span<uint8_t> out) {
  memory.mi.Init(memory.scratch, sizeof(memory.scratch));
  z_stream stream{};
  stream.next_in = in.data();
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  stream.zalloc = AllocFunc;
  stream.zfree = FreeFunc;
  stream.opaque = &memory.mi;
  return stream;
}

}  // namespace

int ZLIBCompressor::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                             uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) const {
  ZLIBScratchMem& memory = scratch->zlibScratch;
  z_stream stream = NewStream(memory, {inBuf, inLen}, memory.ioBuf);
  int rc = deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  rc = deflate(&stream, Z_FINISH);
  const size_t len = stream.total_out;
  const int endRc = deflateEnd(&stream);
  memory.mi.DeInit();
  // Z_OK here means that deflate ran out of output space before the end of the stream; passed on
  // as it is, it would read as success.
  if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
  if (endRc != Z_OK) return endRc;

  rc = ScatterBlock({memory.ioBuf, len}, inLen, ovec, nvec, retLen, crc);
  if (rc == 0) zlibDeflateCount.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int ZLIBCompressor::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                               CompressorScratchMem* scratch) const {
  ZLIBScratchMem& memory = scratch->zlibScratch;
  z_stream stream =
      NewStream(memory, GatherBlock(ivec, nvec, memory.ioBuf), {outBuf, CompressChunkSize});
  int rc = inflateInit(&stream);
  if (rc != Z_OK) return rc;
  rc = inflate(&stream, Z_FINISH);
  // Z_BUF_ERROR with input left over means a full output buffer; with none left, the stream broke
  // off early.
  const bool truncated = rc == Z_BUF_ERROR && stream.avail_in == 0;
  const size_t produced = stream.total_out;
  const int endRc = inflateEnd(&stream);
  memory.mi.DeInit();
  // Z_NEED_DICT is positive and would look like a length to the caller.
  if (truncated || rc == Z_NEED_DICT) return Z_DATA_ERROR;
  if (rc != Z_STREAM_END) return rc;
  if (endRc != Z_OK) return endRc;
  // A longer stream is accepted; the caller is still told `outLen`.
  if (produced < static_cast<size_t>(outLen)) return -EBADE;

  zlibInflateCount.fetch_add(1, std::memory_order_relaxed);
  return outLen;
}

}  // namespace vekt::fs
