#include "file/data/regular_pages.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/no_destructor.h"

namespace vekt::fs {
namespace {

constexpr std::align_val_t kAlignment{64};

}  // namespace

RegularPagePool::~RegularPagePool() {
  for (void* page : avail_) operator delete(page, kAlignment);
}

void RegularPagePool::Alloc(std::span<iovec> iov) {
  size_t filled = 0;
  {
    const std::lock_guard lock(availMtx_);
    for (; filled < iov.size() && !avail_.empty(); ++filled) {
      iov[filled] = {avail_.back(), BlockSize};
      avail_.pop_back();
    }
    allocCount_ += static_cast<int64_t>(iov.size() - filled);
  }
  for (size_t made = filled; made < iov.size(); ++made) {
    try {
      iov[made] = {operator new(BlockSize, kAlignment), BlockSize};
    } catch (const std::bad_alloc&) {
      // All or nothing. The kept pages go back where they came from, whose room the list kept.
      {
        const std::lock_guard lock(availMtx_);
        allocCount_ -= static_cast<int64_t>(iov.size() - filled);
        for (const iovec& entry : iov.first(filled)) avail_.push_back(entry.iov_base);
      }
      for (const iovec& entry : iov.subspan(filled, made - filled)) {
        operator delete(entry.iov_base, kAlignment);
      }
      // The entries hold no page again: a caller that gives its entries back as it unwinds
      // would otherwise list a page twice, or delete one that is gone.
      std::fill_n(iov.begin(), made, iovec{});
      throw;
    }
  }
}

void RegularPagePool::Free(std::span<iovec> iov) noexcept {
  {
    const std::lock_guard lock(availMtx_);
    for (iovec& entry : iov) {
      if (entry.iov_base == nullptr) continue;
      if (allocCount_ <= kMaxKept && Keep(entry.iov_base)) {
        entry.iov_base = nullptr;
      } else {
        --allocCount_;
      }
    }
  }
  for (iovec& entry : iov) {
    if (entry.iov_base != nullptr) {
      operator delete(std::exchange(entry.iov_base, nullptr), kAlignment);
    }
  }
}

bool RegularPagePool::Keep(void* page) noexcept {
  try {
    avail_.push_back(page);
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // The list is as it was, and the page is deleted.
  }
}

bool RegularPagePool::CanAlloc(int numPages) const {
  if (numPages < 0) return false;
  const std::lock_guard lock(availMtx_);
  const int64_t missing = numPages - static_cast<int64_t>(avail_.size());
  return missing <= 0 || std::cmp_less_equal(allocCount_ + missing, maxCachedPages());
}

int64_t RegularPagePool::PagesInUse() const {
  const std::lock_guard lock(availMtx_);
  return allocCount_ - static_cast<int64_t>(avail_.size());
}

RegularPagePool& regularPages() {
  static NoDestructor<RegularPagePool> pool;
  return *pool;
}

}  // namespace vekt::fs
