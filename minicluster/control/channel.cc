#include "minicluster/control/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

template <typename Byte, typename Transfer>
bool TransferAll(Byte* bytes, size_t length, Transfer transfer) {
  while (length > 0) {
    const ssize_t done = TEMP_FAILURE_RETRY(transfer(bytes, length));
    if (done <= 0) return false;
    bytes += done;
    length -= done;
  }
  return true;
}

bool ReceiveAll(int socket, void* bytes, size_t length) {
  return TransferAll(static_cast<char*>(bytes), length,
                     [&](char* to, size_t count) { return recv(socket, to, count, 0); });
}

// Makes a socket and applies `attach`, which is bind or connect, to it.
UniqueFd OpenSocket(const std::string& address, int (*attach)(int, const sockaddr*, socklen_t)) {
  std::string name = address;
  UniqueFd directory;
  if (name.starts_with('@')) {
    name[0] = '\0';
  } else {
    // A socket address has room for a short path only.
    const std::filesystem::path path = address;
    directory.reset(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    CheckSystem(directory.valid(), address);
    name = "/proc/self/fd/" + std::to_string(directory.get()) + "/" + path.filename().string();
  }
  sockaddr_un raw = {.sun_family = AF_UNIX};
  name.copy(raw.sun_path, sizeof(raw.sun_path) - 1);
  UniqueFd opened(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  CheckSystem(opened && attach(opened.get(), reinterpret_cast<sockaddr*>(&raw), sizeof(raw)) == 0,
              address);
  return opened;
}

}  // namespace

bool SendMessage(int socket, const google::protobuf::MessageLite& message) {
  uint32_t length = 0;
  std::string frame(sizeof(length), '\0');
  if (!message.AppendPartialToString(&frame)) return false;
  length = frame.size() - sizeof(length);
  memcpy(frame.data(), &length, sizeof(length));
  return TransferAll(frame.data(), frame.size(), [&](const char* from, size_t count) {
    return send(socket, from, count, MSG_NOSIGNAL);
  });
}

bool ReceiveMessage(int socket, google::protobuf::MessageLite& message) {
  uint32_t length;
  if (!ReceiveAll(socket, &length, sizeof(length)) || length > INT32_MAX) return false;
  std::string bytes(length, '\0');
  return ReceiveAll(socket, bytes.data(), length) && message.ParsePartialFromString(bytes);
}

UniqueFd ListenAt(const std::string& address) {
  UniqueFd listener = OpenSocket(address, bind);
  CheckSystem(listen(listener.get(), SOMAXCONN) == 0, address);
  return listener;
}

UniqueFd ConnectTo(const std::string& address) { return OpenSocket(address, connect); }

CommandReply Ask(int socket, const Command& command) {
  CommandReply reply;
  if (!SendMessage(socket, command) || !ReceiveMessage(socket, reply)) {
    throw std::system_error(ECONNRESET, std::generic_category(), "the mini cluster has stopped");
  }
  return reply;
}

}  // namespace vekt::fs::minicluster
