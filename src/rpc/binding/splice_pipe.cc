/*
 * Sends page-aligned data to a socket without copying it through user space. SplitVec and
 * IsWholePages pick out the pieces that qualify. ConnWriteViaSplice maps them into a pipe and
 * moves the pipe's content to the socket, over several calls if need be. `bytesInPipe_` ties these
 * calls together: while it is not zero, the pipe is drained and `pages` is not read.
 */
#include "rpc/binding/splice_pipe.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/new_fd.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr int kPipeSize = 1 << 20;

}  // namespace

int SplitVec(iovec buffer, iovec pieces[3]) {
  if (buffer.iov_len <= kSplicePageSize) {
    pieces[0] = buffer;
    return 1;
  }
  auto* base = static_cast<uint8_t*>(buffer.iov_base);
  // Distance to the next page boundary, 0 if aligned. A 10000-byte buffer starting 3840 bytes into
  // a page gives a head of 256, whole pages of 8192 and a tail of 1552. The head is below 4096 and
  // the buffer longer than that, so the subtraction cannot wrap.
  const size_t head = -reinterpret_cast<uintptr_t>(base) % kSplicePageSize;
  const size_t tail = (buffer.iov_len - head) % kSplicePageSize;
  int count = 0;
  for (const size_t length : {head, buffer.iov_len - head - tail, tail}) {
    if (length != 0) pieces[count++] = {base, length};
    base += length;
  }
  return count;
}

bool IsWholePages(iovec piece) {
  // The OR has low bits set if either the address or the length does, so one remainder tests both.
  return (reinterpret_cast<uintptr_t>(piece.iov_base) | piece.iov_len) % kSplicePageSize == 0;
}

ssize_t SplicePipe::ConnWriteViaSplice(const RpcConnection& conn, std::span<const iovec> pages) {
  const RpcServer& server = conn.binding_->server();
  if (const int err = CreatePipes(conn)) return -err;
  // Filling a pipe that still holds bytes would queue the same data twice, since `pages` starts
  // with those very bytes.
  if (empty()) {
    const ssize_t taken =
        vmsplice(writeEnd_.get(), pages.data(), pages.size(), SPLICE_F_GIFT | SPLICE_F_NONBLOCK);
    if (taken <= 0) {
      VEKT_RPC_LOG(server, 3, "INFO:Error in vmsplicing the data %d  %d %d %s", errno, pages.size(),
                   ComputeLenFromVecs(pages), conn.GetPeerSockAddr());
      return -EIO;
    }
    bytesInPipe_ = static_cast<size_t>(taken);
  }
  const ssize_t sent = splice(readEnd_.get(), nullptr, conn.sock(), nullptr, bytesInPipe_,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (sent <= 0) {
    // Nothing moved counts as an error, so a caller never sees a return of 0. On EAGAIN the bytes
    // stay in the pipe for the next call.
    const int err = sent < 0 ? errno : EIO;
    if (err != EAGAIN) {
      VEKT_RPC_LOG(server, 3, "INFO:Error in splice %d %d %p %d %s", err, readEnd_.get(), this,
                   sent, conn.GetPeerSockAddr());
    }
    return -err;
  }
  bytesInPipe_ -= static_cast<size_t>(sent);
  Count(conn.binding_->instance().stats().splicedBytes, static_cast<uint64_t>(sent));
  return sent;
}

int SplicePipe::CreatePipes(const RpcConnection& conn) {
  if (readEnd_) return 0;
  int ends[2];
  if (PipeAboveStdio(ends, O_NONBLOCK) != 0) {
    const int err = errno;
    VEKT_LOG("INFO:Unable to open pipes for vmsplice err = %d %s", err, conn.GetPeerSockAddr());
    return err;
  }
  // Owned before the resize, so a failure there leaks no descriptor; ClosePipes then lets a later
  // call start afresh.
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  if (const int result = fcntl(ends[0], F_SETPIPE_SZ, kPipeSize); result < 0) {
    const int err = errno;
    VEKT_LOG("INFO:Unable to set F_SETPIPE_SZ  vmsplice %d err = %d %s n", result, err,
             conn.GetPeerSockAddr());
    return err;
  }
  return 0;
}

void SplicePipe::ClosePipes() {
  readEnd_.reset();
  writeEnd_.reset();
  // Bytes dropped with the pipe never reached the socket, so the count must return to 0 for
  // empty() to hold.
  bytesInPipe_ = 0;
}

}  // namespace vekt::fs
