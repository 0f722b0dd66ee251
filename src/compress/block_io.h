#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

// How the compressors move a compressed block between one buffer and the caller's pieces.
namespace vekt::fs {

// The longest output worth keeping: it must save one eighth of the input.
constexpr size_t MaxCompressedLen(size_t inLen) { return inLen - (inLen >> 3); }

// Stores the length and checksum of a finished block through the pointers that are not null.
void ReportBlock(std::span<const uint8_t> block, uint16_t* retLen, uint32_t* crc);

// Copies a staged block into the pieces and reports it. Returns 0, or -E2BIG when it saves too
// little of `inLen` or the pieces are too small; in the second case `retLen` tells its length.
int ScatterBlock(std::span<const uint8_t> block, size_t inLen, const iovec* ovec, int nvec,
                 uint16_t* retLen, uint32_t* crc);

// The block as contiguous bytes, possibly followed by others: the first piece itself where that
// must hold all of it, else a copy in `staging`, which has room for CompressChunkSize bytes.
std::span<const uint8_t> GatherBlock(const iovec* ivec, int nvec, uint8_t* staging);

// Copies the first CompressChunkSize bytes of the pieces into `staging`.
std::span<const uint8_t> JoinPieces(const iovec* ivec, int nvec, uint8_t* staging);

}  // namespace vekt::fs
