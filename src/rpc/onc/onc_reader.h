#pragma once

#include <cstdint>

#include "rpc/server/socket.h"

namespace vekt::fs {

class RpcCallContext;

// Reads the ONC RPC calls of a socket that came through the ONC port, and hands each to its
// program. A record of at most RpcCallContext::TmpAreaLen bytes is read whole; the data of a longer
// NFSv3 WRITE stays in the socket until the program reads it into its own buffers. Anything else
// closes the socket: no ONC error reply is sent. RPC thread only.
class OncRecordReader final : public MessageReader {
 public:
  explicit OncRecordReader(RpcSocket& socket) : socket_(socket) {}

  ReadResult Step() override;

 private:
  ReadResult ReadMark();
  ReadResult ReadHeader();

  RpcSocket& socket_;
  bool inRecord_ = false;
  uint32_t totalLen_ = 0;  // Of the record being read.
};

}  // namespace vekt::fs
