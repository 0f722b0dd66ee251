/*
 * Formats, compares, splits and copies short texts. Both variadic formatters hand their arguments
 * to StringVPrintf, and safe_itoa finishes through CopyToBuffer, which places the zero. Trim and
 * SplitTokens return views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vekt::fs {

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = StringVPrintf(format, args);
  va_end(args);
  return text;
}

std::string StringVPrintf(const char* format, va_list args) {
  char small[256];
  va_list copy;
  // Formatting uses up an argument list, so the first pass takes a copy and leaves `args` for the
  // second.
  va_copy(copy, args);
  const int length = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof(small)) return std::string(small, length);

  std::string text(length, '\0');
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string StringPrintfCut(size_t bytes, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = StringVPrintf(format, args);
  va_end(args);
  if (bytes == 0) return {};
  // With `bytes` 8, a text of ten characters keeps seven.
  if (text.size() >= bytes) text.resize(bytes - 1);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // In a text of nothing but white space the search gives npos, which min clamps to the size. The
  // last search then gives npos too, and adding 1 wraps it to 0.
  text.remove_prefix(std::min(text.find_first_not_of(kSpace), text.size()));
  return text.substr(0, text.find_last_not_of(kSpace) + 1);
}

std::vector<std::string_view> SplitTokens(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> tokens;
  size_t end = 0;
  for (size_t begin; (begin = text.find_first_not_of(separators, end)) != text.npos;) {
    // After the last token `end` is npos; substr clamps the length, and the next search finds
    // nothing and ends the loop.
    end = text.find_first_of(separators, begin);
    tokens.push_back(text.substr(begin, end - begin));
  }
  return tokens;
}

size_t CopyToBuffer(std::string_view text, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  const size_t length = text.copy(buffer.data(), buffer.size() - 1);
  buffer[length] = '\0';
  return length;
}

size_t safe_itoa(int64_t value, char* buffer, size_t length) {
  char digits[sizeof("-9223372036854775808")];
  std::string_view text(digits, std::to_chars(digits, std::end(digits), value).ptr);
  // For 12345 and a length of 4, the text starts at 5 - 3 = 2 and keeps 345.
  if (length > 0 && text.size() >= length) text = text.substr(text.size() - (length - 1));
  return CopyToBuffer(text, {buffer, length});
}

std::string ErrnoText(int err) {
  char buffer[128];
  return strerror_r(err, buffer, sizeof(buffer));
}

}  // namespace vekt::fs
