// The two arguments that only compare filters take: a compare operator such as "<=", and a
// comparator such as binary:abc, a type word, a colon and the value (which may hold colons). They
// fill the FilterComparatorProto that every compare filter's message carries. Any thread.
#pragma once

#include <cstdint>

namespace vekt::fs {

class ComparatorProto;
class FilterComparatorProto;

// Sets `compareop` for one of < <= = != >= >. EINVAL for any other text, the message unchanged.
[[nodiscard]] int setCompareOp(FilterComparatorProto* proto, const char* op, uint32_t len);

// The index of the first colon, or -1 (traced) when there is none.
int32_t getComparatorTypeValueSeparator(const char* text, uint32_t len);

// Sets `name` to the comparator's id and `serializedcomparator` to its encoded message. The types
// are binary, binaryprefix, regexstring and substring, with case. EINVAL for a malformed
// comparator, the message unchanged.
[[nodiscard]] int setComparatorProto(ComparatorProto* proto, const char* text, uint32_t len);

}  // namespace vekt::fs
