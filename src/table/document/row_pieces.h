// A document row cut into its families' pieces: the one place where the lengths of a reply's
// document row are checked against the bytes that hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vekt::fs {

class Arena;
struct PerCFRowCol;

// `bytes` holds `count` pieces one after another, piece j of family `ids[j]` being `lengths[j]`
// bytes long. Fills `*out` with an arena array of `count` pieces: pointing into `bytes`, or with
// `copy` into an arena copy of them. EINVAL, nothing made, for a negative length, a family id of
// 0 or pieces that overrun the bytes.
[[nodiscard]] int CutRowPieces(Arena* arena, std::string_view bytes, int count, const int* ids,
                               const int* lengths, bool copy, PerCFRowCol*** out);

}  // namespace vekt::fs
