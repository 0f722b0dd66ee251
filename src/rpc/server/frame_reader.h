#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/iovec_cursor.h"
#include "rpc/server/socket.h"

namespace vekt::fs {

class RpcCallContext;
class RpcConnection;

// Reads the frames of one socket, requests and replies alike, and hands each to its program or to
// its waiting call. A bad frame closes the socket; one that fails authentication is rejected.
class FrameReader final : public MessageReader {
 public:
  explicit FrameReader(RpcSocket& socket) : socket_(socket) {}
  ~FrameReader() override;

  ReadResult Step() override;

 private:
  enum class Stage { kPrefix, kHeader, kMessage, kRejected };

  ReadResult ReadPrefix();
  bool CheckLengths() const;
  ReadResult ReadHeader();
  ReadResult ReadMessage();
  ReadResult RejectFrame();
  ReadResult Admit();
  bool IsWrongPeer(const RpcConnection& conn) const;
  bool EncryptionFits() const;
  void PlaceData();
  RpcCallContext* FinishFrame();

  RpcSocket& socket_;
  Stage stage_ = Stage::kPrefix;
  bool secure_ = false;
  FramePrefix prefix_;
  RpcCallContext* ctx_ = nullptr;  // Of the frame being read.
  bool wholeFrame_ = false;        // Its data is read along with its message.
  iovec messageBuffer_ = {};
  IovecCursor messageCursor_;
  size_t toDiscard_ = 0;       // Of a frame that is to be rejected,
  uint16_t rejectReason_ = 0;  // and why.
};

}  // namespace vekt::fs
