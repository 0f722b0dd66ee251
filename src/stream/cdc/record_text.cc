/*
 * Builds a growing, zero-terminated text in arena memory, with appends for raw bytes, formatted
 * text, numbers, JSON-escaped strings and base64. Writers ask Reserve for room before they touch
 * the buffer, and Grow moves the text to a larger block when needed. A failure is remembered in
 * ok_, after which Reserve refuses further room, so a caller can append freely and check once at
 * the end.
 */
#include "stream/cdc/record_text.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/arena.h"
#include "security/crypto/base64.h"

namespace vekt::fs {
namespace {

// The character after the backslash of a short escape; 'u' for \u00XX, 0 for none.
constexpr auto kEscapes = [] {
  struct Table {
    char after[256] = {};
  } table;
  // All control bytes get the long form first, and the assignments below then replace those that
  // have a short one, so this order matters. Bytes from 0x80 up stay 0, which passes UTF-8 through
  // unchanged.
  for (int byte = 0; byte < 0x20; ++byte) table.after[byte] = 'u';
  table.after[0x08] = 'b';
  table.after[0x09] = 't';
  table.after[0x0a] = 'n';
  table.after[0x0c] = 'f';
  table.after[0x0d] = 'r';
  table.after[0x22] = '"';
  table.after[0x5c] = '\\';
  return table;
}();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative index.
char EscapeOf(char byte) { return kEscapes.after[static_cast<uint8_t>(byte)]; }

}  // namespace

uint64_t CountJsonEscapes(std::string_view bytes) {
  uint64_t count = 0;
  for (const char byte : bytes) count += EscapeOf(byte) != 0;
  return count;
}

// Doubles until `need` fits: a capacity of 64 and a need of 200 give 256. The old block is not
// freed here, and a pointer taken earlier does not follow the text to the new one.
void RecordText::Grow(uint64_t need) {
  uint64_t capacity = capacity_ > 0 ? capacity_ : 1;
  while (capacity < need) capacity *= 2;
  char* data = arena_->Allocate(capacity);
  if (size_ > 0) memcpy(data, data_, size_);
  data[size_] = '\0';
  data_ = data;
  capacity_ = capacity;
}

bool RecordText::Reserve(uint64_t extra) {
  if (!ok_) return false;
  // Subtracting instead of adding keeps a huge `extra` from wrapping round.
  if (extra > kMaxSize - size_) {
    ok_ = false;
    return false;
  }
  // The extra byte is for the terminator, which `size_` does not count.
  const uint64_t need = size_ + extra + 1;
  if (data_ == nullptr || need > capacity_) Grow(need);
  return true;
}

void RecordText::Append(char ch) {
  if (!Reserve(1)) return;
  data_[size_++] = ch;
  data_[size_] = '\0';
}

void RecordText::Append(std::string_view bytes) {
  if (!Reserve(bytes.size())) return;
  if (!bytes.empty()) memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  data_[size_] = '\0';
}

// Formats into the room that is left, and a second time only if that was too little. With capacity
// 64, size 60 and 10 characters, 70 does not fit, so Reserve grows the buffer to 128. The second
// pass needs its own copy of the arguments, as the first uses them up.
void RecordText::AppendF(const char* format, ...) {
  if (!Reserve(0)) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(data_ + size_, capacity_ - size_, format, args);
  va_end(args);
  if (n < 0) {
    ok_ = false;
  } else if (size_ + n < capacity_) {
    size_ += n;
  } else if (Reserve(n)) {
    vsnprintf(data_ + size_, capacity_ - size_, format, again);
    size_ += n;
  }
  va_end(again);
  // A first pass that did not fit has left a cut-off piece behind; this ends the text at its old
  // size if no room was granted.
  if (data_ != nullptr) data_[size_] = '\0';
}

void RecordText::AppendInt(int64_t number) {
  // The longest 64-bit number takes 20 characters, sign included. to_chars writes no terminator,
  // so the length comes from its end pointer.
  char text[24];
  Append({text, static_cast<size_t>(std::to_chars(text, text + sizeof text, number).ptr - text)});
}

void RecordText::AppendUnsigned(uint64_t number) {
  char text[24];
  Append({text, static_cast<size_t>(std::to_chars(text, text + sizeof text, number).ptr - text)});
}

// Unlike printf, to_chars ignores the locale, so the decimal point is always a dot. A precision of
// 17 takes at most 24 characters.
void RecordText::AppendDouble(double number, int precision) {
  // The general form with a precision is printf's "%.*g".
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, number, std::chars_format::general, precision).ptr;
  Append({text, static_cast<size_t>(end - text)});
}

void RecordText::RemoveLast() {
  if (size_ == 0) return;
  data_[--size_] = '\0';
}

// Only shortens, and leaves ok_ alone: cutting off text that ran out of room does not undo the
// failure.
void RecordText::Truncate(uint64_t size) {
  if (size >= size_) return;
  size_ = size;
  data_[size_] = '\0';
}

void RecordText::AppendEscaped(std::string_view bytes) {
  if (!Reserve(bytes.size())) return;
  const uint64_t escapes = CountJsonEscapes(bytes);
  if (escapes == 0) return Append(bytes);
  // A \u00XX takes six characters, a short escape two.
  uint64_t extra = bytes.size() + escapes;
  // For the letter a, a newline and the byte 0x01 this is 3 + 2 + 4 = 9: one character, two and
  // six.
  for (const char byte : bytes) extra += EscapeOf(byte) == 'u' ? 4 : 0;
  if (!Reserve(extra)) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Taken after Reserve, which may have moved the buffer.
  char* out = data_ + size_;
  for (const char byte : bytes) {
    const char escape = EscapeOf(byte);
    if (escape == 0) {
      *out++ = byte;
      continue;
    }
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      const auto value = static_cast<uint8_t>(byte);
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[value >> 4];
      *out++ = kHex[value & 15];
    }
  }
  size_ = out - data_;
  data_[size_] = '\0';
}

void RecordText::AppendBase64(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > kMaxSize) {
    ok_ = false;
    return;
  }
  // Three bytes become four characters and a partial group is padded to four, so 2 bytes take 4
  // and 4 bytes take 8.
  const uint64_t encoded = 4 * ((bytes.size() + 2) / 3);
  if (!Reserve(encoded)) return;
  // Goes in as the room available and comes back as the number of characters written.
  uint32_t written = static_cast<uint32_t>(std::min<uint64_t>(capacity_ - size_, UINT32_MAX));
  if (encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), data_ + size_, &written) !=
      0) {
    ok_ = false;
    return;
  }
  size_ += written;
  data_[size_] = '\0';
}

}  // namespace vekt::fs
