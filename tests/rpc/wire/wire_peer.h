// The far end of a plain connection, played by the test's own thread. It shares no code with the
// library, not even the message codec, so a mistake cannot be made on both sides alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::test {

enum HeaderField {
  kVersion = 1,
  kEpoch = 2,
  kProgramProc = 3,
  kSequence = 4,
  kCallId = 5,
  kIsRequest = 6,
  kPort = 7,
  kIpAddr = 10,
  kDoNotTimeout = 11,
  kConnId = 12,
  kMyId = 17,
  kFlags = 18,
  kCapabilities = 20,
};

struct WireFrame {
  static WireFrame Request(uint32_t program, uint32_t procedure, uint32_t callId,
                           std::string message, std::string data = "");
  WireFrame Reply(std::string replyMessage, std::string replyData = "") const;
  WireFrame With(HeaderField field, uint64_t value) const;
  std::string Encode() const;

  std::map<int, uint64_t> header;  // The numeric fields; of a repeated one, the last value.
                                   // A received length-delimited field gives its length.
  std::string message;
  std::string data;
  std::map<int, std::string> strings;  // Length-delimited fields to send, after the numeric ones.
};

// A message whose field 1 holds `bytes`.
std::string KeyMessage(std::string_view bytes);

// Bytes that differ from place to place and from seed to seed.
std::string Pattern(size_t size, uint64_t seed = 0);

// A blocking socket. Whatever fails, or waits unreasonably long, throws.
class WireSocket {
 public:
  explicit WireSocket(int fd);
  static WireSocket Connect(uint16_t port, const char* to = "127.0.0.1",
                            const char* from = nullptr);
  WireSocket(WireSocket&& other) noexcept;
  ~WireSocket() { Close(); }

  void Send(std::string_view bytes);
  void Send(const WireFrame& frame) { Send(frame.Encode()); }
  std::string Read(size_t size);
  std::string Peek(size_t size);

  // The bytes that have come and not been read. Unlike a zero-time poll, this counts a write that
  // the other side finished while a thread of ours was still inside a send on this socket: the
  // kernel keeps such bytes aside until that send ends, and this waits for it.
  size_t Waiting() const;

  // Checks the lengths and the check bytes. The second form leaves the data, and says how much.
  WireFrame ReadFrame();
  WireFrame ReadFrameStart(size_t* dataLen);

  // Skips what still comes. False if the other side keeps the connection open.
  bool AwaitClose();
  void Close();

  int fd() const { return fd_; }

 private:
  std::string Receive(size_t size, int flags);

  int fd_;
};

// Listens on every address, or only on `address`, with a small receive buffer.
class WireListener {
 public:
  explicit WireListener(const char* address = "0.0.0.0", uint16_t port = 0);

  uint16_t port() const { return port_; }
  WireSocket Accept();

 private:
  WireSocket socket_;
  uint16_t port_;
};

}  // namespace vekt::test
