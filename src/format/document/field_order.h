// The order of insertion of a merged map's members.
#pragma once

#include <cstdint>

#include "format/document/document.h"

namespace vekt::fs {

// Where one member of a version went.
struct PerElemInfo {
  uint32_t index = 0;         // Its slot in the merged map.
  uint32_t orderOfField = 0;  // Its order in the version.
  const TimeAndUniq* createTime = nullptr;
};

// The members that one version contributed.
struct VEKT_EXPORT DocInfo {
  void ToString(char* buf, uint32_t len, uint32_t* offset) const;

  PerElemInfo* elems = nullptr;
  uint32_t numElems = 0;
  uint32_t maxNumElems = 0;
};

inline constexpr uint32_t kUnassignedOrder = INT32_MAX;

// Numbers the members of `mDoc` by merging the versions' own orders, taking at each step the member
// that was created first. Members with kUnassignedOrder come last. Sorts each version's `elems`.
VEKT_EXPORT void UpdateAndMergeOrderOfField(Arena* arena, Document* mDoc, DocInfo* docInfo,
                                            uint32_t numDocs);

}  // namespace vekt::fs
