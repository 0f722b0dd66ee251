// The texts of a change record: the record, its key, document and mutation texts, and short
// scratch texts. Each grows in the record's arena, doubling its capacity; old blocks stay there
// until the arena goes. A text is always followed by a NUL. A text that would pass 2^31 - 1 bytes
// fails: it keeps what it had, writes nothing more, and says so through ok(), which the record
// turns into its own failure.
//
// The JSON that change records are made of is written here: strings escaped so that any byte
// string, NUL included, gives a valid JSON string, and bytes as padded base64. One thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vekt::fs {

class Arena;

class RecordText {
 public:
  static constexpr uint64_t kMaxSize = INT32_MAX;

  // Nothing is taken from the arena before the first write.
  RecordText(Arena* arena, uint64_t capacity) : arena_(arena), capacity_(capacity) {}
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  bool ok() const { return ok_; }
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  std::string_view view() const { return {data(), size_}; }

  void Append(char ch);
  void Append(std::string_view bytes);
  void AppendF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Numbers as "%lld", "%llu" and "%.*g" write them, without going through a format.
  void AppendInt(int64_t number);
  void AppendUnsigned(uint64_t number);
  void AppendDouble(double number, int precision);
  // Drops the last character; only right after something was written.
  void RemoveLast();
  // Cuts the text back to `size` bytes, a size it had before; a failed text stays failed.
  void Truncate(uint64_t size);
  void Clear() { Truncate(0); }

  // The bytes as the inside of a JSON string: the seven short escapes (\b \t \n \f \r \" \\), every
  // other byte below 0x20 as \u00XX, and every other byte as it is.
  void AppendEscaped(std::string_view bytes);
  // Standard base64 with '=' padding and no line breaks.
  void AppendBase64(std::span<const uint8_t> bytes);

 private:
  // Room for `extra` more bytes and the NUL after them; false once the text has failed.
  bool Reserve(uint64_t extra);
  void Grow(uint64_t need);

  Arena* arena_;
  char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_;
  bool ok_ = true;
};

// How many bytes of `bytes` AppendEscaped writes with a backslash.
uint64_t CountJsonEscapes(std::string_view bytes);

}  // namespace vekt::fs
