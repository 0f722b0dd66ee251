// Java pages gathered into runs: the valid bytes of pages that follow each other in the file
// without a gap, handed to the data path in one call.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/jni/fs/page_fields.h"

namespace vekt::fs {

// The valid bytes of one page: `bytes` lie at file offset pageId * 8192 + validStart.
struct PageSlice {
  int64_t pageId = 0;
  int validStart = 0;
  std::span<uint8_t> bytes;
};

struct PageRun {
  uint64_t offset = 0;
  int length = 0;
  std::vector<iovec> pieces;  // At most the run limit.
};

// The runs of `pages`, in their order. A page continues the run before it when it is the next
// page of the file, that page's bytes reach its end and its own start at 0, and the run has room.
std::vector<PageRun> CoalescePages(std::span<const PageSlice> pages, size_t maxPagesPerRun);

// The valid bytes of `page`. False, with a trace naming page `index`, when its buffer is not
// direct or its valid range does not lie within the buffer.
bool ReadPageSlice(JNIEnv* env, jobject page, jsize index, const PageFieldIds& ids,
                   PageSlice* slice);

// The valid bytes of each page of `pageArray`. False, with nothing read, when the array is empty
// or an element is null, or when a page's buffer is not direct or its valid range does not lie
// within the buffer.
bool ReadPageSlices(JNIEnv* env, jobjectArray pageArray, const PageFieldIds& ids,
                    std::vector<PageSlice>* slices);

}  // namespace vekt::fs
