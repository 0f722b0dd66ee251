/*
 * Gives a reference bytes of its own; a copy made in an arena must not reach ReleaseMem, which
 * applies delete[] to whatever it holds.
 */
#include "base/string_ref.h"

#include <cstring>

#include "base/arena.h"

namespace vekt::fs {

void StringRef::CopyMem(StringRef source, Arena* arena) {
  if (source.empty()) return SetData(nullptr, 0);
  const size_t size = source.size();
  char* copy = arena != nullptr ? arena->Allocate(size + 1) : new char[size + 1];
  memcpy(copy, source.data(), size);
  copy[size] = '\0';
  SetData(copy, size);
}

void StringRef::ReleaseMem() {
  delete[] data_;
  SetData(nullptr, 0);
}

}  // namespace vekt::fs
