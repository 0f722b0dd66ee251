// Turning the raw bytes of offloaded clusters into file data: zeros for holes, every stored block
// checked against its cluster's descriptor, and, when the caller fetched them into buffers of its
// own, each block expanded into its 8 KiB page. Stateless and reentrant; runs on the caller's
// thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "proto/ferrygateway.pb.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

// What a token's `err` and the result become when a block cannot be trusted: its checksum does not
// match, it does not expand to exactly one block, or it lies outside the descriptor or the pages.
inline constexpr int kTieredBlockBad = -EIO;

// Walks `tokens` over `src`, where their fetched bytes lie back to back. With `isCompressed` the
// blocks are in stored form in buffers of the caller's own, and each lands in the page of `dest`
// (one of 8192 bytes per block of output) that its position names; otherwise `src` is the final
// buffer and is only checked. 0, or kTieredBlockBad when a block failed, in which case no later
// block of the call is expanded. `*retBytes` receives the output bytes walked. `isGwData` is
// accepted for the asynchronous reader and means nothing yet.
[[nodiscard]] int TieredDataProcess(std::span<StripeletTokenParam> tokens,
                                    std::span<const iovec> src, std::span<const iovec> dest,
                                    bool isCompressed, int* retBytes, bool isGwData = false);

// Zeros every byte that `iov` describes.
void TieredHoleRead(std::span<const iovec> iov);

// The plain bytes of a finished gateway data read, decrypting them from `cipherIov` into `iov` when
// the reply says they came encrypted. `expected` is what was asked for and `arrived` the bytes
// that followed the reply; anything but exactly `expected` plain bytes, all of which arrived, is
// -EIO, so that no caller places data by a count the peer made up. Else the count, or the negated
// error of the decryption.
[[nodiscard]] int TieredGWDataDecrypt(const ferrygateway::VcdDataReadResponse& resp,
                                      std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                      uint32_t expected, uint64_t arrived);

}  // namespace vekt::fs
