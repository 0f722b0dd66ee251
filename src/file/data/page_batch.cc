#include "file/data/page_batch.h"

#include <algorithm>
#include <new>

#include "file/data/regular_pages.h"
#include "file/data/shmem.h"

namespace vekt::fs {

bool PageBatch::ReserveShared(size_t count) {
  if (!shared()) return false;
  if (count <= numShared_) return true;
  pages_.resize(count);
  if (shmem().AllocIov(std::span(pages_).subspan(numShared_))) numShared_ = count;
  pages_.resize(numShared_);
  return numShared_ == count;
}

void PageBatch::ReserveRegular(size_t count) {
  const size_t held = pages_.size();
  if (count <= held) return;
  pages_.resize(count);
  try {
    AllocRegIov(std::span(pages_).subspan(held));
  } catch (const std::bad_alloc&) {
    pages_.resize(held);  // Entries without a page would pass for pages held.
    throw;
  }
}

void PageBatch::Release(size_t keep) {
  if (keep >= pages_.size()) return;
  const std::span<iovec> all(pages_);
  if (!shared()) FreeRegIov(all.subspan(std::max(keep, numShared_)));
  if (keep < numShared_) {
    shmem().FreeIov(all.subspan(keep, numShared_ - keep));
    numShared_ = keep;
  }
  pages_.resize(keep);
}

void PageBatch::Abandon() {
  Release(numShared_);
  shmem().CountLostPages(numShared_);
  pages_.clear();
  numShared_ = 0;
}

}  // namespace vekt::fs
