/*
 * Copies bytes or text into fresh arrays. A null source gives null, while an empty string still
 * gives an array of one byte, its terminator.
 */
#include "table/request/duplicate.h"

#include <cstring>

namespace vekt::fs {

char* duplicateBuffer(const unsigned char* buf, uint64_t needLen, uint64_t startOffset) {
  if (buf == nullptr || startOffset > needLen) return nullptr;
  char* copy = new char[needLen];
  if (needLen != 0) memcpy(copy, buf + startOffset, needLen);
  return copy;
}

char* duplicateString(const char* str, uint64_t strLen) {
  if (str == nullptr) return nullptr;
  char* copy = new char[strLen + 1];
  if (strLen != 0) memcpy(copy, str, strLen);
  copy[strLen] = '\0';
  return copy;
}

}  // namespace vekt::fs
