// Field paths, such as a.b[3][].c: member names joined by dots, an element by its index, every
// element by []. A name is any bytes but ".[]"; nothing is quoted. An index is at most 2^31 - 1.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

// What follows a segment: nothing, a dot or a bracket.
enum JsonFieldNameParserFieldType : uint32_t {
  JsonFieldTypeScalar = 0,
  JsonFieldTypeDoc = 1,
  JsonFieldTypeArray = 2,
};

struct PathSegment {
  bool isLast() const { return next == JsonFieldTypeScalar; }
  bool isEntireArray() const { return inBrackets && name.empty(); }

  StringRef name;  // Inside the path; the digits of an index.
  JsonFieldNameParserFieldType next = JsonFieldTypeScalar;
  bool inBrackets = false;
};

// Reads text as strtol does in base 10, without needing a terminator. Saturates far beyond 32 bits.
VEKT_EXPORT int64_t ParseArrayPosition(StringRef text);

// Splits a path in place. A malformed path is EINVAL from the call that reaches the fault. The
// empty path has no more fields, but yields one empty name if asked.
class VEKT_EXPORT JsonFieldNameParser {
 public:
  JsonFieldNameParser() = default;
  explicit JsonFieldNameParser(StringRef path) : path_(path), hasMoreFields_(!path.empty()) {}
  void Init(const char* fieldName, uint32_t fieldLen) {
    *this = JsonFieldNameParser(StringRef(fieldName, fieldLen));
  }
  void Reset() { *this = JsonFieldNameParser(path_); }

  bool HasMoreFields() const { return peeked_ || hasMoreFields_; }
  [[nodiscard]] int Next(PathSegment* segment);

  // The same in pieces. `*name` is left alone for [].
  [[nodiscard]] int GetNextField(const char** name, uint32_t* len,
                                 JsonFieldNameParserFieldType* type);
  [[nodiscard]] int PeekNextField(const char** name, uint32_t* len,
                                  JsonFieldNameParserFieldType* type);
  void ConsumePeekField() { peeked_ = false; }

  // Of the segment last read or peeked.
  bool isEntireArray() const { return last_.isEntireArray(); }
  bool isArrayIndex() const { return last_.inBrackets && !last_.name.empty(); }

 private:
  [[nodiscard]] int Scan();

  StringRef path_;
  size_t position_ = 0;
  PathSegment last_;
  bool peeked_ = false;
  bool hasMoreFields_ = false;
};

// Both return 0, or EINVAL for a malformed path without writing an output.
class VEKT_EXPORT JsonFieldNameComparator {
 public:
  // A path sorts directly before its extensions: a, a.b, a.z, a[2], a[10], a[], ab.
  [[nodiscard]] static int Compare(const char* first, uint32_t firstLen, const char* second,
                                   uint32_t secondLen, int* compareResult);

  // Whether the segments of `cover` begin `field`, compared as text. If not, `*compareResult` is
  // the order of `field` against `cover`.
  [[nodiscard]] static int CanIncludeField(const char* field, uint32_t fieldLen, const char* cover,
                                           uint32_t coverLen, bool* canInclude, int* compareResult);
};

}  // namespace vekt::fs
