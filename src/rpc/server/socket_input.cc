#include "rpc/server/socket_input.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "rpc/rpc_log.h"
#include "rpc/server/server.h"
#include "rpc/server/socket.h"

namespace vekt::fs {
namespace {

// What is read ahead after a large piece: enough for the next frame's header and message, but
// little of its data, which would have to be copied.
constexpr size_t kReadAheadAfterBulk = 2048;

}  // namespace

ReadResult SocketInput::Take(size_t size, std::span<const uint8_t>* bytes) {
  while (buffered().size() < size) {
    MakeRoom(size);
    if (const ReadResult result = Read(nullptr); result != ReadResult::kDone) return result;
  }
  *bytes = buffered().first(size);
  begin_ += size;
  return ReadResult::kDone;
}

ReadResult SocketInput::ReadInto(IovecCursor& cursor) {
  begin_ += cursor.Fill(buffered());
  while (cursor.remaining() > 0) {
    MakeRoom(0);
    if (const ReadResult result = Read(&cursor); result != ReadResult::kDone) return result;
  }
  return ReadResult::kDone;
}

ReadResult SocketInput::Discard(size_t& count) {
  for (;;) {
    const size_t dropped = std::min(count, buffered().size());
    begin_ += dropped;
    count -= dropped;
    if (count == 0) return ReadResult::kDone;
    MakeRoom(0);
    if (const ReadResult result = Read(nullptr); result != ReadResult::kDone) return result;
  }
}

// Moves what is buffered to the front of a buffer of at least `size` bytes.
void SocketInput::MakeRoom(size_t size) {
  const std::span<const uint8_t> kept = buffered();
  if (const size_t wanted = std::max(size, kBufferSize); wanted > capacity_) {
    std::unique_ptr<uint8_t[]> larger(new uint8_t[wanted]);
    std::ranges::copy(kept, larger.get());
    buffer_ = std::move(larger);
    capacity_ = wanted;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), kept.data(), kept.size());
  }
  begin_ = 0;
  end_ = kept.size();
}

// One read: into `direct`, if given, and what follows that into the buffer.
ReadResult SocketInput::Read(IovecCursor* direct) {
  if (!readable_ || readsLeft_ == 0) return ReadResult::kBlocked;
  --readsLeft_;

  iovec pieces[IOV_MAX];
  size_t count = 0;
  size_t asked = 0;
  const auto add = [&](iovec piece) {
    pieces[count++] = piece;
    asked += piece.iov_len;
    return count < IOV_MAX;
  };
  if (direct == nullptr) {
    add({buffer_.get() + end_, capacity_ - end_});
  } else if (direct->ForEach(add)) {
    add({buffer_.get(), kReadAheadAfterBulk});
  }

  msghdr message = {.msg_iov = pieces, .msg_iovlen = count};
  const ssize_t result = count == 1 ? recv(socket_.fd(), pieces[0].iov_base, asked, 0)
                                    : recvmsg(socket_.fd(), &message, 0);
  const int err = result < 0 ? errno : 0;
  VEKT_RPC_LOG(socket_.server(), 6, "read(%d) ask %d, ret %d, errno %d", socket_.fd(), asked,
               result, err);
  if (err == EINTR) return ReadResult::kDone;
  if (err == EAGAIN) {
    readable_ = false;
    return ReadResult::kBlocked;
  }
  // The end of the stream is the hang-up that the event loop would report next.
  if (result <= 0) return socket_.CloseSocket(err != 0 ? err : ECONNRESET);

  auto received = static_cast<size_t>(result);
  // A short read has emptied the socket, and later bytes raise a new event.
  if (received < asked) readable_ = false;
  if (direct != nullptr) {
    const size_t placed = std::min(received, direct->remaining());
    direct->Advance(placed);
    received -= placed;
  }
  end_ += received;
  return ReadResult::kDone;
}

}  // namespace vekt::fs
