#include "table/filter/filter_arguments.h"

#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kMaxLongStrLength = 20;
constexpr uint32_t kMaxIntStrLength = 10;
constexpr uint32_t kMaxFloatStrLength = 20;

bool PassedOver(char c) { return c == '\t' || c == ' ' || c == '(' || c == ')' || c == ','; }
bool EndsWord(char c) { return c == '\t' || c == ' ' || c == ')' || c == ','; }

// The C library's isspace in the C locale, whatever the host has set.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* bytes, uint32_t size, std::string_view word) {
  if (size != word.size()) return false;
  for (uint32_t i = 0; i < size; ++i) {
    if (AsciiLower(bytes[i]) != word[i]) return false;
  }
  return true;
}

// scanf reads numbers by the calling thread's locale; the filter language always writes a point.
locale_t CNumericLocale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

bool isQuoteUnescaped(const char* text, size_t len, uint32_t quoteIndex) {
  if (text == nullptr) return false;
  if (quoteIndex + size_t{1} >= len) return true;
  return text[quoteIndex + 1] != '\'';
}

std::string createUnescapedArgument(const char* text, uint32_t start, uint32_t end) {
  std::string arg;
  arg.reserve(end - start);
  for (uint32_t i = start; i < end; ++i) {
    arg.push_back(text[i]);
    if (text[i] == '\'' && i + 1 < end && text[i + 1] == '\'') ++i;
  }
  return arg;
}

int getFilterArguments(const char* text, size_t len, std::vector<std::string>* args,
                       uint32_t argsStart, uint32_t argsEnd) {
  VEKT_TRACE(LibHbaseApi, Debug, "args %d %d", argsStart, argsEnd);
  if (argsEnd > len) return EINVAL;
  size_t i = argsStart;
  while (i < argsEnd) {
    if (PassedOver(text[i])) {
      ++i;
    } else if (text[i] == '\'') {
      size_t j = i + 1;
      while (true) {
        if (j >= len) return EINVAL;
        if (text[j] == '\'') {
          if (isQuoteUnescaped(text, len, static_cast<uint32_t>(j))) break;
          j += 2;
        } else {
          if (j + 1 == len) return EINVAL;
          ++j;
        }
      }
      VEKT_TRACE(LibHbaseApi, Debug, "add1 %d %d", i, j);
      args->push_back(
          createUnescapedArgument(text, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(j)));
      i = j + 2;
    } else {
      size_t j = i;
      while (j < len && !EndsWord(text[j])) ++j;
      if (j >= len) return EINVAL;
      VEKT_TRACE(LibHbaseApi, Debug, " add2 %d %d", i, j);
      args->emplace_back(text + i, j - i);
      i = j + 1;
    }
  }
  return 0;
}

int getBool(const char* bytes, uint32_t size, bool* val) {
  if (bytes == nullptr) return -1;
  if (EqualsIgnoringCase(bytes, size, "true")) {
    *val = true;
  } else if (EqualsIgnoringCase(bytes, size, "false")) {
    *val = false;
  } else {
    return -1;
  }
  return 0;
}

int getLong(const char* bytes, uint32_t size, int64_t* val) {
  if (bytes == nullptr || size > kMaxLongStrLength) return -1;
  uint64_t value = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (c < '0' || c > '9' ||
        value > (uint64_t{std::numeric_limits<int64_t>::max()} - digit) / 10) {
      *val = 0;
      return -1;
    }
    value = value * 10 + digit;
  }
  *val = static_cast<int64_t>(value);
  return 0;
}

int getInt(const char* bytes, uint32_t size, int32_t* val) {
  if (bytes == nullptr || size > kMaxIntStrLength) return -1;
  uint32_t i = 0;
  while (i < size && IsCSpace(bytes[i])) ++i;
  bool negative = false;
  if (i < size && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  // Ten bytes hold at most ten digits, so this cannot overflow.
  int64_t value = 0;
  for (; i < size && bytes[i] >= '0' && bytes[i] <= '9'; ++i) value = value * 10 + (bytes[i] - '0');
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return -1;
  }
  *val = static_cast<int32_t>(value);
  return 0;
}

int getFloat(const char* bytes, uint32_t size, float* val) {
  if (bytes == nullptr || size > kMaxFloatStrLength) return -1;
  char strFloat[kMaxFloatStrLength + 1];
  memcpy(strFloat, bytes, size);
  strFloat[size] = '\0';

  const locale_t locale = CNumericLocale();
  const locale_t previous = locale != nullptr ? uselocale(locale) : nullptr;
  const int savedErrno = errno;
  errno = 0;
  float value = 0;
  const int matched = sscanf(strFloat, "%f", &value);
  const bool outOfRange = errno == ERANGE;
  errno = savedErrno;
  if (previous != nullptr) uselocale(previous);

  if (matched != 1 || outOfRange) return -1;
  *val = value;
  return 0;
}

}  // namespace vekt::fs
