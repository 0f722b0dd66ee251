/*
 * Checks all the lengths before it takes anything from the arena, then lays the pieces end to end
 * over one buffer, the caller's or its copy.
 */
#include "table/document/row_pieces.h"

#include <cerrno>
#include <cstring>

#include "format/in_arena.h"
#include "table/document/json_codec.h"

namespace vekt::fs {

int CutRowPieces(Arena* arena, std::string_view bytes, int count, const int* ids,
                 const int* lengths, bool copy, PerCFRowCol*** out) {
  if (count < 0 || (count > 0 && (ids == nullptr || lengths == nullptr))) return EINVAL;
  // Summed in 64 bits, so lengths whose sum passes the int range still compare correctly with the
  // size.
  uint64_t total = 0;
  for (int j = 0; j < count; ++j) {
    if (lengths[j] < 0 || ids[j] == 0) return EINVAL;
    total += static_cast<uint64_t>(lengths[j]);
  }
  if (total > bytes.size()) return EINVAL;
  const char* base = bytes.data();
  if (copy && total > 0) {
    base = static_cast<const char*>(memcpy(arena->Allocate(total), bytes.data(), total));
  }
  std::span<PerCFRowCol*> pieces = NewArrayInArena<PerCFRowCol*>(arena, count);
  // Lengths 3, 0, 2 start at 0, 3 and 3: an empty piece keeps its entry.
  size_t at = 0;
  for (int j = 0; j < count; ++j) {
    pieces[j] = NewInArena<PerCFRowCol>(
        arena, PerCFRowCol{.cfid = ids[j], .cfRowCol = StringRef(base + at, lengths[j])});
    at += static_cast<size_t>(lengths[j]);
  }
  *out = pieces.data();
  return 0;
}

}  // namespace vekt::fs
