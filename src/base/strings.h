#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::fs {

[[gnu::format(printf, 1, 2)]] std::string StringPrintf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string StringVPrintf(const char* format, va_list args);
// The same cut to what a buffer of `bytes` holds with its terminating NUL: for texts whose length a
// peer or a caller knows by such a buffer.
[[gnu::format(printf, 2, 3)]] std::string StringPrintfCut(size_t bytes, const char* format, ...);

// ASCII only, whatever the host's locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` without leading and trailing white space.
std::string_view Trim(std::string_view text);

// The non-empty runs of `text` between any of the `separators`, as strtok finds them.
std::vector<std::string_view> SplitTokens(std::string_view text, std::string_view separators);

// Copies as much of `text` as fits with a terminating zero; returns the characters copied.
size_t CopyToBuffer(std::string_view text, std::span<char> buffer);

// Writes `value` in decimal, keeping its last digits if it does not fit; returns the characters
// written before the terminating zero. Safe in a signal handler.
size_t safe_itoa(int64_t value, char* buffer, size_t length);

// The C library's text for an errno value. Thread-safe.
std::string ErrnoText(int err);

}  // namespace vekt::fs
