/*
 * Hands out records from the front of one lazily allocated block and links them by byte offset.
 */
#include "trace/record_buffer.h"

#include <new>

namespace vekt::fs {

bool RecordBuffer::Allocate() {
  if (bytes_ == nullptr) bytes_.reset(new (std::nothrow) std::byte[size_]);
  return bytes_ != nullptr;
}

TraceEntry* RecordBuffer::AllocEntry(uint8_t length) {
  const uint32_t recordSize = TraceEntry::SizeFor(length);
  // Replacing the buffer drops its records, so it may grow only while empty.
  if (recordSize > size_) *this = RecordBuffer(recordSize);
  if (!Allocate()) return nullptr;

  auto* entry = new (&bytes_[current_]) TraceEntry;
  entry->length = length;
  entry->prevEntry = prev_;
  prev_ = current_;
  current_ += recordSize;
  entry->nextEntry = current_;
  return entry;
}

}  // namespace vekt::fs
