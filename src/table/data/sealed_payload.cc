/*
 * Makes at most one encrypted copy of the caller's rows, in pool pages, for later sends to reuse.
 * The first Seal settles the outcome for good, and ToSend follows it: the pages after success, the
 * plain rows otherwise. A failed encryption hands its pages back and clears the key, so nothing
 * half-sealed remains.
 */
#include "table/data/sealed_payload.h"

#include <algorithm>
#include <cerrno>

#include "file/data/page.h"
#include "file/data/regular_pages.h"
#include "security/crypto/aes.h"
#include "security/payload_cipher.h"
#include "trace/trace.h"

namespace vekt::fs {

SealedPayload::~SealedPayload() { FreePages(); }

uint64_t SealedPayload::PlainLength(std::span<const iovec> rows) {
  uint64_t length = 0;
  for (const iovec& row : rows) length += row.iov_len;
  return length;
}

std::span<const iovec> SealedPayload::ToSend() const {
  if (sealed_) return pages_;
  return rows_;
}

int SealedPayload::Seal(std::string_view key) {
  if (attempted_) return sealResult_;
  attempted_ = true;
  if (key.empty()) {
    VEKT_TRACE(Table, Err, "Key size of 0 is not valid");
    return sealResult_ = EINVAL;
  }
  const uint64_t plainLength = PlainLength(rows_);
  // Checked before the lengths are narrowed to int and uint32_t below.
  if (plainLength > kMaxPlainLength) {
    VEKT_TRACE(Table, Err, "Encryption failed with return code %d: %llu bytes of rows", E2BIG,
               plainLength);
    return sealResult_ = E2BIG;
  }
  key_ = key;
  if (plainLength > 0) {
    const uint64_t sealedLength = plainLength + kGcmOverhead;
    // Rounds up to whole blocks: with 8192-byte blocks, 8193 sealed bytes take two pages.
    pages_.resize((sealedLength + BlockSize - 1) / BlockSize);
    AllocRegIov(pages_);
    int produced = 0;
    const int err = PayloadCipher::Encrypt(
        reinterpret_cast<const uint8_t*>(key_.data()), static_cast<int>(key_.size()), rows_.data(),
        static_cast<int>(rows_.size()), pages_.data(), static_cast<int>(pages_.size()), &produced);
    // A success that produced another length than expected also fails, as EIO.
    if (err != 0 || static_cast<uint64_t>(produced) != sealedLength) {
      const int code = err != 0 ? err : EIO;
      VEKT_TRACE(Table, Err, "Encryption failed with return code %d", code);
      FreePages();
      key_.clear();
      return sealResult_ = code;
    }
    encryptedLength_ = static_cast<uint32_t>(produced);
    // Trims each page's length to the ciphertext it holds: 10000 sealed bytes become 8192 and
    // 1808.
    size_t left = encryptedLength_;
    for (iovec& page : pages_) {
      page.iov_len = std::min(left, BlockSize);
      left -= page.iov_len;
    }
  }
  sealed_ = true;
  return sealResult_ = 0;
}

void SealedPayload::FreePages() {
  if (pages_.empty()) return;
  FreeRegIov(pages_);
  pages_.clear();
}

}  // namespace vekt::fs
