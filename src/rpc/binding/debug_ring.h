/*
 * Keeps the last ten recorded source lines in a fixed ring, each packed into 16 bits with a file
 * id.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <vector>

namespace vekt::fs {

// The source lines at which a binding last changed state, for the administration program.
class DebugRing {
 public:
  static constexpr size_t MaxLines = 10;

  void Record(std::source_location where = std::source_location::current()) {
    const auto point = static_cast<uint16_t>(kBindingFileId << 13 | (where.line() & 0x1fff));
    // Looks at the newest entry, so that a line repeated in a row takes one slot.
    if (lineDbgInfo_[(lineIdx_ + MaxLines - 1) % MaxLines] == point) return;
    lineDbgInfo_[lineIdx_] = point;
    lineIdx_ = (lineIdx_ + 1) % MaxLines;
  }

  // Oldest first.
  std::vector<uint16_t> Points() const {
    std::vector<uint16_t> points(MaxLines);
    // lineIdx_ is the next slot to overwrite, and so the oldest one once the ring is full.
    std::ranges::rotate_copy(lineDbgInfo_, lineDbgInfo_.begin() + lineIdx_, points.begin());
    std::erase(points, 0);
    return points;
  }

 private:
  static constexpr unsigned kBindingFileId = 1;

  std::array<uint16_t, MaxLines> lineDbgInfo_ = {};
  size_t lineIdx_ = 0;
};

}  // namespace vekt::fs
