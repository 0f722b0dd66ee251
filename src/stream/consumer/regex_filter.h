// The row filters with which a consumer scans only the topic-metadata rows whose key matches a
// topic-name expression, less those that match a blacklist. The expressions are whole row-key
// expressions, anchored at both ends; they are copied byte for byte, non-printable bytes included.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

class FilterMsg;
class Scanner;
enum CompareOpProto : int;

// Overwrites `outFilterMsg` with a row filter that compares the row key with `pattern`.
void PopulateFilterMsgWithRegex(StringRef pattern, const CompareOpProto& compareOp,
                                FilterMsg* outFilterMsg);

// Replaces the scanner's filter: keys matching `regexToUse`, and, with a non-empty
// `regexBlacklist`, not matching that. Call before the scanner's Init; neither text is kept.
void SetRegexFilter(Scanner* scanner, const StringRef& regexToUse, const StringRef& regexBlacklist);

}  // namespace vekt::fs
