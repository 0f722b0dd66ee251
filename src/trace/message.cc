/*
 * Expands a format from two separate argument lists, strings and 64-bit words. CallArguments first
 * sorts the varargs of a call into these lists, guided by the signature; AppendMessage then walks
 * the format and takes the next entry from the list that each conversion needs. Simple integers
 * and strings are appended directly, while anything with flags, width or precision is passed to
 * snprintf by AppendPadded.
 */
#include "trace/message.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vekt::fs {
namespace {

using trace_internal::Conversion;
using trace_internal::Kind;

// Appends one value through the C library, keeping the conversion's flags, width and precision
// but naming the length that `value` really has.
template <typename T>
void AppendPadded(std::string& out, const char* percent, const Conversion& conversion,
                  std::string_view length, T value) {
  // Rebuilds the conversion with the new length: "%-8hd" and "ll" become "%-8lld".
  char format[24];
  char* end = std::copy(percent, conversion.length, format);
  end = std::copy(length.begin(), length.end(), end);
  *end++ = *conversion.letter;
  *end = '\0';

  const size_t start = out.size();
  // snprintf reports the full length even when it cuts, so a second pass with that much room fits:
  // a 200-character result fails at 64 and succeeds at 200. The extra byte in the size is the
  // string's own terminator. An error counts as length 0 and appends nothing.
  for (size_t room = 64;;) {
    out.resize(start + room);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t needed = std::max(snprintf(&out[start], room + 1, format, value), 0);
#pragma GCC diagnostic pop
    if (needed <= room) return out.resize(start + needed);
    room = needed;
  }
}

// The number of bits that printf would read for a length modifier.
int BitsOf(std::string_view length) {
  // Without a modifier printf reads an int. Modifiers other than h and hh count as 64 bits.
  if (length.empty()) return 32;
  if (length == "h") return 16;
  return length == "hh" ? 8 : 64;
}

template <typename T>
void AppendDigits(std::string& out, T value, int base) {
  // Enough for the longest decimal value, 20 characters including a sign.
  char digits[24];
  out.append(digits, std::to_chars(digits, std::end(digits), value, base).ptr);
}

void AppendInteger(std::string& out, const char* percent, const Conversion& conversion,
                   uint64_t word) {
  const char letter = *conversion.letter;
  if (letter == 'c') return AppendPadded(out, percent, conversion, "", static_cast<int>(word));
  if (letter == 'p') {
    return AppendPadded(out, percent, conversion, "", reinterpret_cast<void*>(word));
  }

  // Shifting up and back down cuts the word to the width that the format names. For the word
  // 0x1ff, "%hhd" shifts by 56 and the signed shift back gives -1, while the unsigned one for
  // "%hhu" gives 255.
  const int dropped = 64 - BitsOf({conversion.length, conversion.letter});
  // True if nothing stands between the percent sign and the length modifier, so there is no
  // padding to apply.
  const bool plain = conversion.length == percent + 1;
  if (letter == 'd' || letter == 'i') {
    const long long value = static_cast<long long>(word << dropped) >> dropped;
    if (plain) return AppendDigits(out, value, 10);
    return AppendPadded(out, percent, conversion, "ll", value);
  }
  const unsigned long long value = word << dropped >> dropped;
  if (plain && letter == 'u') return AppendDigits(out, value, 10);
  if (plain && letter == 'x') return AppendDigits(out, value, 16);
  AppendPadded(out, percent, conversion, "ll", value);
}

void AppendString(std::string& out, const char* percent, const Conversion& conversion,
                  std::string_view text) {
  if (conversion.length == percent + 1) {
    out += text.substr(0, text.find('\0'));
  } else {
    // The view need not end in NUL, which snprintf expects, hence the copy. It lives until the
    // call returns.
    AppendPadded(out, percent, conversion, "", std::string(text).c_str());
  }
}

template <typename T>
T TakeFirst(std::span<const T>& values) {
  const T first = values.front();
  values = values.subspan(1);
  return first;
}

}  // namespace

// Order within each list is enough to restore the message: "%s=%d %s" with the strings a, b and
// the word 7 gives "a=7 b".
void AppendMessage(std::string& out, const char* format, const MessageArguments& arguments) {
  auto strings = arguments.strings;
  auto words = arguments.words;
  while (const char* percent = strchr(format, '%')) {
    out.append(format, percent);
    const Conversion conversion = trace_internal::ParseConversion(percent);
    format = conversion.letter + 1;
    if (conversion.takes == Conversion::kString && !strings.empty()) {
      AppendString(out, percent, conversion, TakeFirst(strings));
    } else if (conversion.takes == Conversion::kInteger && !words.empty()) {
      AppendInteger(out, percent, conversion, TakeFirst(words));
    } else if (conversion.takes == Conversion::kFloat && !words.empty()) {
      // A floating-point argument travels as the bit pattern of a double in a word.
      AppendPadded(out, percent, conversion, "", std::bit_cast<double>(TakeFirst(words)));
    } else {
      out += '%';
      // If the argument is missing, scanning resumes right behind the percent sign, so the rest of
      // "%5d" is copied as ordinary text.
      if (conversion.takes != Conversion::kNothing) format = percent + 1;
    }
  }
  out += format;
}

void AppendPrintf(std::string& out, const char* format, ...) {
  char text[128] = "";
  va_list varargs;
  va_start(varargs, format);
  vsnprintf(text, sizeof(text), format, varargs);
  va_end(varargs);
  out += text;
}

// The signature packs one kind per kKindBits, first argument lowest, and zero ends it. Each va_arg
// type must match what the caller passed for that kind, or all later arguments are misread. The
// comparison with kCString relies on the string kinds being numbered from there upward.
CallArguments::CallArguments(trace_internal::Signature signature, va_list varargs,
                             size_t maxStringLength)
    : startsWithString_(trace_internal::FirstKind(signature) >= Kind::kCString) {
  for (; signature != 0; signature >>= trace_internal::kKindBits) {
    const Kind kind = trace_internal::FirstKind(signature);
    if (kind == Kind::kCString) {
      const char* text = va_arg(varargs, const char*);
      // strnlen stops at the limit, so the text needs no terminator if it is at least that long.
      strings_[stringCount_++] =
          text == nullptr ? "(nil)" : std::string_view(text, strnlen(text, maxStringLength));
    } else if (kind == Kind::kText) {
      const auto text = va_arg(varargs, trace_internal::Text);
      strings_[stringCount_++] = {text.data, text.size};
    } else if (kind == Kind::kDeferred) {
      const auto deferred = va_arg(varargs, trace_internal::Deferred);
      // Each string index has its own buffer, so deferred values do not overwrite each other. The
      // stored view points into this object, which therefore cannot be copied.
      char* buffer = formatted_[stringCount_];
      const size_t length = deferred.format(deferred.value, buffer, kFormattedValueSize);
      // The formatter may report the length it would have needed, as snprintf does, so it is
      // limited to what the buffer holds.
      strings_[stringCount_++] = {buffer, std::min(length, kFormattedValueSize - 1)};
    } else {
      words_[wordCount_++] = va_arg(varargs, uint64_t);
    }
  }
}

size_t trace_internal::FormatFid(uint32_t cid, uint32_t cinum, uint32_t uniq, char* buffer,
                                 size_t size) {
  return static_cast<size_t>(snprintf(buffer, size, "%u.%u.%u", cid, cinum, uniq));
}

}  // namespace vekt::fs
