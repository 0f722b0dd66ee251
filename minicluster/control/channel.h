// Messages over a local stream socket, each behind its length. Everything here blocks.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

#include "base/unique_fd.h"
#include "minicluster/control/control.pb.h"

namespace vekt::fs::minicluster {

// Both return false once the other end is gone.
[[nodiscard]] bool SendMessage(int socket, const google::protobuf::MessageLite& message);
[[nodiscard]] bool ReceiveMessage(int socket, google::protobuf::MessageLite& message);

// An address is a path of any length, or '@' and a name in the abstract namespace. Both throw
// std::system_error.
UniqueFd ListenAt(const std::string& address);
UniqueFd ConnectTo(const std::string& address);

// Has the supervisor at the other end carry out `command`. Throws if it is gone.
CommandReply Ask(int socket, const Command& command);

}  // namespace vekt::fs::minicluster
