/*
 * Carries one get from its key and filter to its result row. The request side reads the key and
 * filter message through the getters; setResult then makes the row on the first reply and fills it
 * from that reply and any later one. needsReleaseResult_ records whether the row came from the
 * heap or an arena, which decides how the destructor ends it.
 */
#include "table/request/get.h"

#include <sys/uio.h>

#include "base/arena.h"
#include "base/recycled_blocks.h"
#include "base/string_ref.h"
#include "table/filter/filter_serializer.h"
#include "table/result/result.h"
#include "table/result/row_fill.h"

namespace vekt::fs {

VektCGet::VektCGet() { rc_.setNumVersions(1); }

VektCGet::~VektCGet() {
  if (result_ != nullptr) {
    if (needsReleaseResult_) {
      delete result_;
    } else {
      result_->~VektCResult();  // Its memory is the arena's.
    }
  }
}

void VektCGet::setFilter(std::unique_ptr<FilterSerializer> filter) { filtSer_ = std::move(filter); }

FilterMsg* VektCGet::getFilterMsg() { return filtSer_ ? filtSer_->getFilterMsg() : nullptr; }

void VektCGet::releaseFilterMsg(FilterMsg* msg) {
  // The message stays the serializer's own, so the pointer serves only as a sign that one was
  // handed out.
  if (msg != nullptr && filtSer_) filtSer_->releaseFilterMsg();
}

StringRef* VektCGet::getKey() {
  // Rebuilt on each call, so a key changed by setRow shows up at the next getKey. It is a member,
  // which leaves releaseKey nothing to free.
  key_ = StringRef(reinterpret_cast<const char*>(rowKey_), rowKeyLen_);
  return &key_;
}

void VektCGet::releaseKey(StringRef* /*key*/) {}

void* VektCGet::operator new(size_t size) { return RecycledBlocks::Take(size); }

void VektCGet::operator delete(void* get) noexcept { RecycledBlocks::Give(get); }

int32_t VektCGet::setResult(const iovec* iov, const GetResponse_Row& grow, bool isJson,
                            uint64_t schemaVn, Arena* arena) {
  if (result_ == nullptr) {
    if (arena != nullptr) {
      result_ = new (arena->AllocateAligned(sizeof(VektCResult))) VektCResult(
          nsName_, nsLen_, tableName_, tableLen_, rowKey_, rowKeyLen_, schemaVn, false, isJson);
    } else {
      // Without an arena a document table's row is read as row-column cells.
      result_ = new VektCResult(nsName_, nsLen_, tableName_, tableLen_, rowKey_, rowKeyLen_,
                                schemaVn, false, false);
      needsReleaseResult_ = true;
    }
  }
  // Only the first iovec is read.
  return extractGetResult(*result_, static_cast<const char*>(iov->iov_base), iov->iov_len, grow);
}

}  // namespace vekt::fs
