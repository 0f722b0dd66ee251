// The little-endian cursors under the stored forms. An integer is stored as its low n bytes.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "format/printer.h"

namespace vekt::fs {

// A read ran past the end of a buffer that holds only the beginning of a document.
inline constexpr int kPartialBufferEnded = 999;

constexpr uint32_t GetUint64Size(uint64_t value) {
  return value <= UINT8_MAX ? 1 : value <= UINT16_MAX ? 2 : value <= UINT32_MAX ? 4 : 8;
}
constexpr uint32_t GetUint32Size(uint32_t value) { return GetUint64Size(value); }
constexpr uint32_t GetInt64Size(int64_t value) { return GetUint64Size(value); }

// Widths of 0, 1, 2 and 4 bytes are stored as the two-bit codes 0 to 3.
constexpr uint32_t EncodeWidth(uint32_t bytes) { return bytes == 4 ? 3 : bytes; }
constexpr uint32_t DecodeWidth(uint32_t code) { return code == 3 ? 4 : code; }

// Hands runs of bytes to a sink and counts them. Without a sink it only counts.
class ByteWriter {
 public:
  ByteWriter() = default;
  ByteWriter(PrinterCB sink, void* arg) : printerCB_(sink), arg_(arg) {}

  uint64_t getWriterOffset() const { return curOffset_; }

  // Runs that end beyond `offset` are counted but withheld from the sink.
  void SetLimit(uint64_t offset) { limit_ = offset; }

  void WriteBytes(const void* bytes, size_t len) {
    curOffset_ += len;
    if (printerCB_ != nullptr && len != 0 && curOffset_ <= limit_) {
      printerCB_(arg_, static_cast<const char*>(bytes), len);
    }
  }

  // `width` is at most 8.
  void WriteInt(uint64_t value, uint32_t width) { WriteBytes(&value, width); }

 private:
  PrinterCB printerCB_ = nullptr;
  void* arg_ = nullptr;
  uint64_t curOffset_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

// Reads a buffer that somebody else owns. A read that fails does not move.
class ByteReader {
 public:
  ByteReader() = default;
  // `isPartial`: the buffer holds only a leading part of the data.
  ByteReader(const void* buf, size_t size, bool isPartial = false)
      : buf_(static_cast<const uint8_t*>(buf)), size_(size), isPartial_(isPartial) {}
  void Init(const void* buf, size_t size, bool isPartial) {
    *this = ByteReader(buf, size, isPartial);
  }

  const uint8_t* GetBuf() const { return buf_; }
  size_t totalSize() const { return size_; }
  size_t CurrentOffset() const { return i_; }
  size_t BytesLeft() const { return size_ - i_; }

  // Whether a read has failed for want of bytes. It tells a cut buffer from a damaged one.
  bool ranShort() const { return ranShort_; }

  [[nodiscard]] int Require(size_t len) {
    if (len <= BytesLeft()) return 0;
    ranShort_ = true;
    return isPartial_ ? kPartialBufferEnded : EINVAL;
  }

  // Points `*data` at the next `len` bytes, in place, and passes them.
  template <typename Byte>
  [[nodiscard]] int ReadInPlace(const Byte** data, size_t len) {
    if (int err = Require(len)) return err;
    *data = reinterpret_cast<const Byte*>(buf_ + i_);
    i_ += len;
    return 0;
  }

  [[nodiscard]] int SkipBytes(size_t len) {
    const uint8_t* data = nullptr;
    return ReadInPlace(&data, len);
  }

  [[nodiscard]] int ReadBytes(void* to, size_t len) {
    if (int err = Require(len)) return err;
    if (len != 0) memcpy(to, buf_ + i_, len);
    i_ += len;
    return 0;
  }

  // Zero-extends `width` bytes, at most those of T. `*value` is 0 after a failure.
  template <std::integral T>
  [[nodiscard]] int ReadInt(T* value, uint32_t width = sizeof(T)) {
    *value = 0;
    return width <= sizeof(T) ? ReadBytes(value, width) : EINVAL;
  }

  [[nodiscard]] int PeekByte(uint8_t* byte) {
    if (int err = Require(1)) return err;
    *byte = buf_[i_];
    return 0;
  }

 private:
  const uint8_t* buf_ = nullptr;
  size_t i_ = 0;
  size_t size_ = 0;
  bool isPartial_ = false;
  bool ranShort_ = false;
};

}  // namespace vekt::fs
