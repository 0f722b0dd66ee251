#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rpc/frame/iovec_cursor.h"

namespace vekt::fs {

class RpcSocket;

enum class ReadResult {
  kDone,
  kBlocked,  // Call again when the socket is next served.
  kClosed,   // The socket has been closed, for whatever reason.
};

// The bytes that arrive on one socket. It reads ahead a little, so that one system call brings many
// small frames, but the bulk of a large piece goes straight to its buffers. A read error, or the
// end of the stream, closes the socket. RPC thread only.
class SocketInput {
 public:
  explicit SocketInput(RpcSocket& socket) : socket_(socket) {}

  // The socket has reported input.
  void MarkReadable() { readable_ = true; }

  // Allows a few more reads. After them it reports kBlocked, so that other sockets get their turn.
  void StartTurn() { readsLeft_ = kReadsPerTurn; }
  bool TurnRanOut() const { return readable_ && readsLeft_ == 0; }

  // Consumes the next `size` bytes, once they have all come. `*bytes` is valid until the next call.
  ReadResult Take(size_t size, std::span<const uint8_t>* bytes);

  // Consume bytes as they come, until the cursor or the count has run out.
  ReadResult ReadInto(IovecCursor& cursor);
  ReadResult Discard(size_t& count);

 private:
  static constexpr size_t kBufferSize = 16 << 10;
  static constexpr int kReadsPerTurn = 16;

  std::span<const uint8_t> buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }
  void MakeRoom(size_t size);
  ReadResult Read(IovecCursor* direct);

  RpcSocket& socket_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool readable_ = false;  // The kernel may hold bytes for which no further event will come.
  int readsLeft_ = 0;
};

}  // namespace vekt::fs
