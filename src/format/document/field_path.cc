/*
 * Splits field paths into segments and compares them. JsonFieldNameParser keeps its place between
 * calls: Scan reads one segment and the separator behind it, Next hands it out, and a peeked
 * segment is handed out once more. The two comparator methods run a parser over each path in step
 * and stop at the first difference. ParseArrayPosition turns the text in brackets into a number.
 */
#include "format/document/field_path.h"

#include <algorithm>
#include <cerrno>

namespace vekt::fs {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '.' || c == '[' || c == ']'; }

int CompareSegments(const PathSegment& a, const PathSegment& b) {
  if (!a.inBrackets) return a.name.cmp(b.name);
  // Compare goes on only while the separators agree, so if one segment is in brackets, the other
  // is too. An entire array sorts after any position.
  if (a.isEntireArray() || b.isEntireArray()) return a.isEntireArray() - b.isEntireArray();
  // Scan has refused positions above INT32_MAX, so the difference fits an int.
  return static_cast<int>(ParseArrayPosition(a.name) - ParseArrayPosition(b.name));
}

}  // namespace

int64_t ParseArrayPosition(StringRef ref) {
  std::string_view text = ref;
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size()));
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  int64_t position = 0;
  for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
    // The cap leaves room for one more digit without overflow and is still above INT32_MAX, so
    // Scan refuses such a number.
    position = std::min(position * 10 + (text[i] - '0'), INT64_MAX / 16);
  }
  return negative ? -position : position;
}

// The path a.b[3].c gives a, b, 3 and c. Nothing is stored until the segment is complete, so a
// failed call leaves the position where it was.
int JsonFieldNameParser::Scan() {
  const std::string_view rest = path_.view().substr(position_);
  PathSegment segment{.inBrackets = last_.next == JsonFieldTypeArray};
  size_t end = (segment.inBrackets ? std::ranges::find_if_not(rest, IsDigit)
                                   : std::ranges::find_if(rest, IsSeparator)) -
               rest.begin();
  segment.name = rest.substr(0, end);
  if (segment.inBrackets) {
    if (end == rest.size() || rest[end++] != ']') return EINVAL;
    if (ParseArrayPosition(segment.name) > INT32_MAX) return EINVAL;
  } else if (end == 0 && !path_.empty()) {
    // An empty name is accepted only when the whole path is empty; the double dot in a..b ends
    // here.
    return EINVAL;
  }
  if (end < rest.size()) {
    const char separator = rest[end++];
    if (separator != '.' && separator != '[') return EINVAL;
    segment.next = separator == '.' ? JsonFieldTypeDoc : JsonFieldTypeArray;
  }
  position_ += end;
  hasMoreFields_ = !segment.isLast();
  last_ = segment;
  return 0;
}

int JsonFieldNameParser::Next(PathSegment* segment) {
  if (int err = peeked_ ? 0 : Scan()) return err;
  peeked_ = false;
  *segment = last_;
  return 0;
}

int JsonFieldNameParser::GetNextField(const char** name, uint32_t* len,
                                      JsonFieldNameParserFieldType* type) {
  PathSegment segment;
  if (int err = Next(&segment)) return err;
  if (!segment.isEntireArray()) *name = segment.name.data();
  *len = segment.name.size();
  *type = segment.next;
  return 0;
}

int JsonFieldNameParser::PeekNextField(const char** name, uint32_t* len,
                                       JsonFieldNameParserFieldType* type) {
  const int err = GetNextField(name, len, type);
  // The segment is already consumed; the flag makes the next call return it again instead of
  // scanning on.
  peeked_ = err == 0;
  return err;
}

int JsonFieldNameComparator::Compare(const char* first, uint32_t firstLen, const char* second,
                                     uint32_t secondLen, int* compareResult) {
  JsonFieldNameParser firstParser(StringRef(first, firstLen));
  JsonFieldNameParser secondParser(StringRef(second, secondLen));
  PathSegment a;
  PathSegment b;
  int order = 0;
  do {
    if (firstParser.Next(&a) != 0 || secondParser.Next(&b) != 0) return EINVAL;
    order = CompareSegments(a, b);
    if (order == 0) order = static_cast<int>(a.next) - static_cast<int>(b.next);
  } while (order == 0 && !a.isLast());
  *compareResult = order;
  return 0;
}

int JsonFieldNameComparator::CanIncludeField(const char* field, uint32_t fieldLen,
                                             const char* cover, uint32_t coverLen, bool* canInclude,
                                             int* compareResult) {
  JsonFieldNameParser fieldParser(StringRef(field, fieldLen));
  JsonFieldNameParser coverParser(StringRef(cover, coverLen));
  PathSegment inner;
  PathSegment outer;
  int order = 0;
  do {
    if (fieldParser.Next(&inner) != 0 || coverParser.Next(&outer) != 0) return EINVAL;
    order = inner.name.cmp(outer.name);
    // The field ended before its cover: a is not within a.b, while a.b.c is. Stopping here also
    // keeps the field's parser from being asked for a segment past its last.
    if (order == 0 && inner.isLast() && !outer.isLast()) order = -1;
  } while (order == 0 && !outer.isLast());
  *canInclude = order == 0;
  if (order != 0) *compareResult = order;
  return 0;
}

}  // namespace vekt::fs
