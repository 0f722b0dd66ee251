#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

// The checksum of payloads on the wire and of stored rows. Despite its name it is no CRC: it is
// the XOR of the message's little-endian 32-bit words. A byte's lane depends only on its offset in
// the whole message, so the checksums of the pieces of a message combine by XOR. Stateless.
class XorCrc32 {
 public:
  // The `size` bytes at `data`, the first of which lies at `offset` in the message.
  static uint32_t Of(const void* data, size_t size, uint64_t offset = 0);

  // The `len` bytes that lie `off` bytes into the message at `b`.
  static uint32_t ComputeUnalign(const uint8_t* b, int off, int len) {
    return len > 0 ? Of(b + off, static_cast<size_t>(len), static_cast<uint64_t>(off)) : 0;
  }

  // The concatenation of the buffers, whose first byte lies at `off` in the message.
  static uint32_t ComputeUnalign(const iovec* iov, int niov, int off);

  static uint32_t Compute(const iovec* iov, int niov) { return ComputeUnalign(iov, niov, 0); }

  [[nodiscard]] static bool VerifyCRC(const iovec* iov, int niov, uint32_t crc) {
    return Compute(iov, niov) == crc;
  }
};

}  // namespace vekt::fs
