#include "trace/record_buffer.h"

#include <new>

namespace vekt::fs {

bool RecordBuffer::Allocate() {
  if (bytes_ == nullptr) bytes_.reset(new (std::nothrow) std::byte[size_]);
  return bytes_ != nullptr;
}

Entry* RecordBuffer::AllocEntry(uint8_t length) {
  const uint32_t recordSize = Entry::SizeFor(length);
  if (recordSize > size_) *this = RecordBuffer(recordSize);
  if (!Allocate()) return nullptr;

  auto* entry = new (&bytes_[current_]) Entry;
  entry->length = length;
  entry->prevEntry = prev_;
  prev_ = current_;
  current_ += recordSize;
  entry->nextEntry = current_;
  return entry;
}

}  // namespace vekt::fs
