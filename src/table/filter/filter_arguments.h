// The argument list of one filter call, such as ('fam', true, 'qual') or (10), and the converters
// that turn an argument into a value. Pure functions; any thread.
//
// Arguments are single-quoted strings, in which '' stands for one quote, or bare words. Blanks,
// tabs, parentheses and commas between them are passed over; a line feed is not, and begins a word.
// The byte right behind a closing quote is passed over whatever it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vekt::fs {

// Appends the arguments found in [argsStart, argsEnd) of `text` to `args`. A quoted argument may
// run past argsEnd, but never past `len`. EINVAL for an argument that reaches the end of the text
// without its end; the arguments split before it stay in `args`.
[[nodiscard]] int getFilterArguments(const char* text, size_t len, std::vector<std::string>* args,
                                     uint32_t argsStart, uint32_t argsEnd);

// Whether the quote at `quoteIndex` stands alone rather than beginning a doubled quote.
bool isQuoteUnescaped(const char* text, size_t len, uint32_t quoteIndex);

// The content of [start, end) with every doubled quote made one.
std::string createUnescapedArgument(const char* text, uint32_t start, uint32_t end);

// The converters take an argument's bytes, which need no terminator; an empty quoted argument is
// passed as null. Each returns 0 and writes `*val`, or non-zero and leaves it as said.

// TRUE or FALSE in any case, exactly.
[[nodiscard]] int getBool(const char* bytes, uint32_t size, bool* val);

// At most 20 decimal digits, no sign, up to INT64_MAX. Other bytes fail with `*val` set to 0, as
// does a larger value. An empty non-null text is 0.
[[nodiscard]] int getLong(const char* bytes, uint32_t size, int64_t* val);

// At most 10 bytes, read as atoi reads them: blanks, a sign, digits, then anything. Text without a
// number is 0. A value outside int32 fails.
[[nodiscard]] int getInt(const char* bytes, uint32_t size, int32_t* val);

// At most 20 bytes, read as scanf's "%f" in the C locale. Text without a number fails, as does a
// value that a float cannot hold.
[[nodiscard]] int getFloat(const char* bytes, uint32_t size, float* val);

}  // namespace vekt::fs
