#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>

#include "base/unique_fd.h"

namespace vekt::fs {

class RpcConnection;

inline constexpr size_t kSplicePageSize = 4096;

// Cuts a buffer into its unaligned head, its whole pages and its tail, leaving out what is empty.
// A buffer of one page or less stays whole. Returns the number of pieces.
int SplitVec(iovec buffer, iovec pieces[3]);

bool IsWholePages(iovec piece);

// Sends whole pages to a socket by reference, through a pipe.
class SplicePipe {
 public:
  // Sends some of `pages`, which start at the first byte that has not reached the socket. Returns
  // the bytes sent or a negative errno. After any error but EAGAIN the caller closes the pipe and
  // writes the same bytes the ordinary way.
  ssize_t ConnWriteViaSplice(const RpcConnection& conn, std::span<const iovec> pages);

  // While it holds bytes, they are the next to be sent.
  bool empty() const { return bytesInPipe_ == 0; }

  void ClosePipes();

 private:
  int CreatePipes(const RpcConnection& conn);

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  size_t bytesInPipe_ = 0;
};

}  // namespace vekt::fs
