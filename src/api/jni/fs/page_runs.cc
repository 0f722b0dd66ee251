/*
 * Turns a Java array of page objects into runs of file bytes described by iovecs. ReadPageSlices
 * checks the pages one by one through ReadPageSlice, and the slices it fills have the form that
 * CoalescePages joins into runs. No page bytes are copied: slices and iovecs point into the direct
 * buffers, so those buffers must outlive the runs.
 */
#include "api/jni/fs/page_runs.h"

#include "api/jni/jni_holders.h"
#include "file/data/page.h"
#include "trace/trace.h"

namespace vekt::fs {

std::vector<PageRun> CoalescePages(std::span<const PageSlice> pages, size_t maxPagesPerRun) {
  std::vector<PageRun> runs;
  const PageSlice* previous = nullptr;
  for (const PageSlice& page : pages) {
    // With pages of 8192 bytes, page 4 valid from 100 to its end and page 5 with 500 bytes from 0
    // make one run at offset 32868 of length 8592; page 6 then starts another, because page 5 ends
    // short. A non-null `previous` means that a run exists, so runs.back() is valid.
    const bool continues = previous != nullptr && page.pageId == previous->pageId + 1 &&
                           previous->validStart + previous->bytes.size() == BlockSize &&
                           page.validStart == 0 && runs.back().pieces.size() < maxPagesPerRun;
    if (!continues) {
      runs.push_back({.offset = static_cast<uint64_t>(page.pageId) * BlockSize +
                                static_cast<uint64_t>(page.validStart)});
    }
    PageRun& run = runs.back();
    run.pieces.push_back({page.bytes.data(), page.bytes.size()});
    run.length += static_cast<int>(page.bytes.size());
    previous = &page;
  }
  return runs;
}

bool ReadPageSlice(JNIEnv* env, jobject page, jsize index, const PageFieldIds& ids,
                   PageSlice* slice) {
  const LocalRef buffer(env, env->GetObjectField(page, ids.FID_bbuf));
  const std::span<uint8_t> memory = DirectBuffer(env, buffer.get());
  const jint validStart = env->GetIntField(page, ids.FID_validStart);
  const jint validLen = env->GetIntField(page, ids.FID_validLen);
  const jlong pageId = env->GetLongField(page, ids.FID_pageId);
  // The last condition keeps the file offset of every byte within 63 bits.
  if (memory.empty() || validStart < 0 || validLen < 0 || pageId < 0 ||
      static_cast<size_t>(validStart) + static_cast<size_t>(validLen) > memory.size() ||
      pageId > (INT64_MAX >> 14)) {
    // A null or heap buffer gets here as an empty span, and the line then shows a buffer of 0.
    VEKT_TRACE(JniCommon, Err,
               "Page %d of the batch: start %d and length %d do not lie in its buffer of %llu",
               index, validStart, validLen, static_cast<unsigned long long>(memory.size()));
    return false;
  }
  *slice = {
      .pageId = pageId,
      .validStart = validStart,
      .bytes = memory.subspan(static_cast<size_t>(validStart), static_cast<size_t>(validLen))};
  return true;
}

bool ReadPageSlices(JNIEnv* env, jobjectArray pageArray, const PageFieldIds& ids,
                    std::vector<PageSlice>* slices) {
  const jsize count = pageArray != nullptr ? env->GetArrayLength(pageArray) : 0;
  if (count <= 0) return false;
  slices->clear();
  slices->reserve(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    const LocalRef page(env, env->GetObjectArrayElement(pageArray, i));
    if (page.get() == nullptr) {
      VEKT_TRACE(JniCommon, Err, "Page %d of the batch is null", i);
      return false;
    }
    // The slot is added before its page is checked, so after a false the vector still holds the
    // earlier slices and a blank one.
    if (!ReadPageSlice(env, page.get(), i, ids, &slices->emplace_back())) return false;
  }
  return true;
}

}  // namespace vekt::fs
