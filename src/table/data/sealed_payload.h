// The row data of a put or an update-and-get as it travels: the caller's iovecs as they are, or
// sealed under one key the first time a try needs it, and sent so by every try of the call,
// whichever server it goes to.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::fs {

// Owns the sealed copy, in pool pages that go back when it does. One thread at a time.
class SealedPayload {
 public:
  // What the payload cipher takes at once.
  static constexpr uint64_t kMaxPlainLength = uint64_t{1} << 28;

  // `rows` must stay valid and unchanged while the payload is in use.
  explicit SealedPayload(std::span<const iovec> rows) : rows_(rows) {}
  SealedPayload(const SealedPayload&) = delete;
  SealedPayload& operator=(const SealedPayload&) = delete;
  ~SealedPayload();

  // Seals the rows under `key` into 8 KiB pages. Only the first call does anything; later ones
  // return its result. EINVAL for an empty key, E2BIG above kMaxPlainLength before any page is
  // taken, or the cipher's error. Rows without bytes seal to nothing, but the key still travels.
  [[nodiscard]] int Seal(std::string_view key);

  bool sealed() const { return sealed_; }
  std::span<const iovec> rows() const { return rows_; }
  // What a try sends: the sealed pages once Seal has succeeded, else the rows as given.
  std::span<const iovec> ToSend() const;
  uint32_t encryptedLength() const { return encryptedLength_; }
  const std::string& key() const { return key_; }

  // The bytes of all rows, however many.
  static uint64_t PlainLength(std::span<const iovec> rows);

 private:
  void FreePages();

  std::span<const iovec> rows_;
  std::vector<iovec> pages_;
  std::string key_;
  uint32_t encryptedLength_ = 0;
  int sealResult_ = 0;
  bool sealed_ = false;  // Sealed successfully.
  bool attempted_ = false;
};

}  // namespace vekt::fs
