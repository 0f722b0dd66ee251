// When a request to a tiering gateway is sent again. Free of I/O: the blocking and the
// asynchronous senders both run it.
#pragma once

#include <cstdint>

#include "rpc/frame/program_ids.h"

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

// The progress of one request. After a transport failure the sender pauses five seconds,
// refreshes the binding and sends again, 25 times at most; a gateway that answers ENODEV no longer
// serves the volume, so the sender refreshes and sends again at once, without limit; any other
// status ends the request. So does a reply whose bulk data the caller refused as more than it
// asked for: that gateway answered, wrongly, and would answer so again; the request ends with EIO,
// and the connection is closed, for the data it claimed would hold up every later reply on it
// until they all came.
class GatewayResend {
 public:
  static constexpr int kMaxResends = 25;
  static constexpr int kPauseSecs = 5;

  enum class Action {
    kDone,     // End with `result`: 0 or the error.
    kRefresh,  // Refresh the binding, ending with the refresh's error if it fails, then send.
    kPauseAndRefresh,
  };
  struct Step {
    Action action;
    int result = 0;
    bool closeConnection = false;  // Before `action`.
  };

  // After one send: the transport's error, else the reply's status, and whether the caller
  // refused the reply's data.
  Step After(int rpcError, int status, bool dataRefused = false);

  int resends() const { return resends_; }

 private:
  int resends_ = 0;
};

// The procedure number that a sender passes for `procId`. A reply that carries bulk data may take
// longer than any time-out allows, so such a call asks the RPC layer for none; the layer takes the
// bit off before sending.
constexpr uint16_t GatewayProcedure(uint16_t procId, bool withData) {
  return withData ? static_cast<uint16_t>(procId | kNoTimeoutProcBit) : procId;
}

// The status of a gateway procedure's reply, for the procedures whose replies carry one (2, 4 and
// 10); 0 for the others, whose callers read their replies themselves. `reply` is that procedure's
// reply message.
int GatewayReplyStatus(uint16_t procId, const google::protobuf::MessageLite& reply);

}  // namespace vekt::fs
