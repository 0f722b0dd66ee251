/*
 * Cuts a read past the page cache into pieces of at most 128 KiB and keeps the state between them.
 * The flush and the request both work from done_, which Took moves on, so each piece goes through
 * FlushBefore, Piece and Took in that order. Piece hands out pointers to members, so one piece at
 * a time may be under way and the object must stay in place.
 */
#include "file/handle/direct_read.h"

#include "file/handle/stream_core.h"
#include "file/writeback/file_writer.h"
#include "trace/trace.h"

namespace vekt::fs {

DirectRead::DirectRead(StreamCore& stream, uint8_t* buf, uint64_t position, uint32_t length)
    : stream_(stream), buf_(buf), position_(position), length_(length) {}

void FlushBeforeDirectRead(Inode& inode, uint64_t position, uint32_t length) {
  (void)inode.FlushBuffers(position + length, /*wait=*/true);
  // The check takes the offset of the last byte, not the end, so a length of 0 must not get here.
  FileWriter::CheckIfReadOverlapsWrite(inode, position, position + length - 1);
}

void DirectRead::FlushBefore() const { FlushBeforeDirectRead(stream_.inode(), at(), piece()); }

ReadArgs DirectRead::Piece(const CredentialsMsg* creds) {
  localBytes_ = 0;
  return {.inode = &stream_.inode(),
          .startOff = at(),
          .reqLength = piece(),
          .iov = fillIov(iov_, buf_ + done_, at(), piece()),
          .eofp = &eof_,
          .sfid = &hint_,
          .localBytesReadp = &localBytes_,
          .intendReadTillOffset = position_ + length_ - 1,
          .creds = creds};
}

void DirectRead::Took(int result) {
  Inode& inode = stream_.inode();
  if (result < 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
               inode.name(), STRERROR(-result), -result, position_, length_);
    // Ends More(). Finish then returns this error even if earlier pieces have filled part of the
    // buffer.
    result_ = result;
    return;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, "libhdfs read: File %s, bytesRead: %d", inode.name(),
             result);
  stream_.CountLocalBytes(localBytes_);
  if (result == 0) eof_ = true;  // As the end of the file, whatever the reply said.
  // A short reply that is not the end of the file is carried on: after 100 KiB of a 128 KiB piece,
  // the next starts 100 KiB further on.
  done_ += static_cast<uint32_t>(result);
}

int DirectRead::Finish() {
  if (result_ < 0) return result_;
  stream_.CountBytesRead(done_);
  return static_cast<int>(done_);
}

}  // namespace vekt::fs
