#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>

#include "base/intrusive_list.h"
#include "base/ip_addr.h"
#include "dispatch/dispatch_wa.h"
#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/small_buffer.h"

namespace vekt::fs {

class ContextPool;
class RpcConnection;
class RpcProgram;
class RpcSocket;
struct RpcWorkArea;

// The members of a context that start afresh with every frame.
struct CallFacts {
  // How far the frame has been read. The administration program reports the numbers.
  enum States : uint32_t {
    Init = 0,
    HaveWholeMsg = 4,  // The data, if there is any, is in the context.
    ReadingHdr = 7,
    ReadingRequest = 9,
    HaveRequest = 10,  // There is no data, or it has been read.
    WaitingForDataRead = 12,
    DataReadStarted = 14,
    HaveONCHeader = 20,  // An ONC call that came by RDMA, in the transport's buffer.
    HaveONCPacket = 21,  // An ONC call read whole.
    CallFailed = 24,     // The socket closed while the data waited in it.
    WaitingForRdmaDataRead = 28,
  };

  // The call. These do not change once it has reached its program.
  RpcProgram* program = nullptr;
  uint16_t procedureId = 0;
  uint8_t* decryptedMsg = nullptr;  // The message, in the clear.
  uint32_t decryptedMsgLen = 0;
  uint32_t dataLen = 0;   // The bulk data after it.
  uint64_t arrTime_ = 0;  // MonotonicMillis.

  // The caller.
  IpAddr peerIp_;
  uint16_t peerPort_ = 0;
  IpAddr natIp_;
  bool validCreds = false;  // `creds` come from the caller's ticket.
  bool allowImpersonation = false;
  bool impersonationScoped = false;
  bool isTenantUser_ = false;
  ServerKeyType keyType = ServerKey;

  // How the frame was protected.
  bool isSecure = false;              // It had the secure form,
  bool fromSecureConnection = false;  // and was encrypted.
  bool isAuthRequest = false;
  bool knowsSessionKey = false;

  // The rest is the RPC thread's.
  States state = Init;
  int sock = -1;
  RpcConnection* conn = nullptr;
  uint32_t myConnId = 0;            // Of `conn`, when the frame came.
  uint32_t bindingEpoch = 0;        // Of its binding, likewise.
  RpcSocket* dataSocket = nullptr;  // Where the data waits.
  std::span<const uint8_t> data;    // The data, if it came with the message.
  RpcWorkArea* localWA = nullptr;   // In process: the sender, whose buffers hold the data.
  void* rdmaWA = nullptr;  // An ONC call by RDMA: the transport's state, and where to reply.
  void* replyBuf = nullptr;
  uint32_t replyBufLen = 0;
  uint32_t rdmaHeaderSize = 0;
};

// One received frame, request or reply. README.md says who owns it when.
class RpcCallContext : public CallFacts {
 public:
  // A frame of at most this many bytes is read whole, data included.
  static constexpr size_t TmpAreaLen = 1536;

  explicit RpcCallContext(ContextPool& pool) : pool_(pool) {}

  // RPC thread. Discards any data that is still in the socket, and ends the context. Other threads
  // use RpcBinding::ConsumeStaleOrFreeContext.
  void Free();

  // RPC thread. Notes the connection that the frame came on, and which life of it this is.
  void Attach(RpcConnection& connection);

  // Notes, for the administration program, the last place that handled the context. Any thread.
  void Touch(std::source_location where = std::source_location::current()) {
    fileName_.store(where.file_name(), std::memory_order_relaxed);
    lineno_.store(where.line(), std::memory_order_relaxed);
  }

  void SetMessage(std::span<uint8_t> message) {
    decryptedMsg = message.data();
    decryptedMsgLen = static_cast<uint32_t>(message.size());
  }

  RpcHeader hdr;
  CredentialsMsg creds;
  std::unique_ptr<Ticket> ticket;  // The one that came with this frame, opened.
  SmallBuffer<TmpAreaLen> msg;     // The message as it came, then `data`.
  SmallBuffer<256> plaintext;      // For a message that came encrypted.
  GlobalDispatchWA globalWA;
  std::atomic<const char*> fileName_ = nullptr;
  std::atomic<uint32_t> lineno_ = 0;
  ListLink<RpcCallContext> poolLink;

 private:
  ContextPool& pool_;
};

}  // namespace vekt::fs
