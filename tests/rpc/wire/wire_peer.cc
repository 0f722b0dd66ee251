/*
 * Builds and parses frames by hand and moves them over blocking TCP sockets. A frame is an 11-byte
 * prefix, the header fields, the message and then the data; Encode writes them in that order and
 * ReadFrameStart takes them back, up to but not including the data. ReadFrame goes on to take the
 * data too, so the stream stays in step for the next frame. Failed checks and socket calls throw
 * through Require, while a truncated header throws from the string_view access.
 */
#include "tests/rpc/wire/wire_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vekt::test {
namespace {

// Reads errno as it stands, so nothing that may change it should run between a failed system call
// and this.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes ac 02,
// and 0 still gives one byte.
std::string Varint(uint64_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) bytes += static_cast<char>(value | 0x80);
  return bytes + static_cast<char>(value);
}

// Removes what it reads from the front of the caller's view. A number cut short throws
// out_of_range from at().
uint64_t TakeVarint(std::string_view& bytes) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes.at(0));
    bytes.remove_prefix(1);
    // Widened before the shift, or bits from the fifth byte on would be lost.
    value |= uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return value;
  }
}

// Keeps the low `width` bytes and drops the rest: Little(0x0102, 4) is 02 01 00 00.
std::string Little(uint64_t value, int width) {
  std::string bytes;
  for (; width > 0; --width, value >>= 8) bytes += static_cast<char>(value);
  return bytes;
}

std::string Reversed(std::string_view bytes) { return {bytes.rbegin(), bytes.rend()}; }

uint64_t FromLittle(std::string_view bytes) {
  uint64_t value = 0;
  // Goes from the most significant byte down. The cast keeps bytes of 0x80 and above from being
  // sign-extended over the bits already gathered.
  for (const char byte : Reversed(bytes)) value = value << 8 | static_cast<uint8_t>(byte);
  return value;
}

char Xor(std::string_view bytes) {
  char sum = 0;
  for (const char byte : bytes) sum ^= byte;
  return sum;
}

// The low three bits of a tag are the wire type and the rest is the field number: 0x1d is field 3
// of type 5, four fixed bytes.
std::map<int, uint64_t> ParseHeader(std::string_view bytes) {
  std::map<int, uint64_t> fields;
  while (!bytes.empty()) {
    const uint64_t tag = TakeVarint(bytes);
    const bool fixed = (tag & 7) == 5;
    const uint64_t value = fixed ? FromLittle(bytes.substr(0, 4)) : TakeVarint(bytes);
    // Type 2 has its length in `value`, so that many bytes are skipped as well. A length that runs
    // past the end makes substr throw.
    bytes = bytes.substr(fixed ? 4 : (tag & 7) == 2 ? value : 0);
    fields[static_cast<int>(tag >> 3)] = value;
  }
  return fields;
}

sockaddr_storage Address(const char* text, uint16_t port) {
  // Takes only numeric addresses, IPv4 or IPv6, so no name lookup can delay or change a test.
  const addrinfo hints = {.ai_flags = AI_NUMERICHOST};
  addrinfo* found = nullptr;
  Require(getaddrinfo(text, std::to_string(port).c_str(), &hints, &found) == 0, text);
  sockaddr_storage address = {};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return address;
}

void Bind(int fd, const sockaddr_storage& address) {
  // Passes the size of the whole storage for either family; Linux accepts a length greater than
  // the family needs.
  Require(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0, "bind");
}

void SetOption(int fd, int level, int option, int value) {
  Require(setsockopt(fd, level, option, &value, sizeof(value)) == 0, "setsockopt");
}

}  // namespace

WireFrame WireFrame::Request(uint32_t program, uint32_t procedure, uint32_t callId,
                             std::string message, std::string data) {
  // The program takes the high 16 bits and the procedure the low 16, so program 3 with procedure 5
  // gives 0x30005; a procedure above 0xffff would spill into the program. The sequence differs
  // from the call id, so an answer that mixes up the two can be told apart.
  return {{{kVersion, 1},
           {kEpoch, 7},
           {kProgramProc, program << 16 | procedure},
           {kSequence, callId + 1000},
           {kCallId, callId},
           {kIsRequest, 1},
           {kConnId, 5}},
          std::move(message),
          std::move(data)};
}

WireFrame WireFrame::Reply(std::string replyMessage, std::string replyData) const {
  WireFrame reply = {{{kIsRequest, 0}}, std::move(replyMessage), std::move(replyData)};
  for (const int echoed : {kVersion, kEpoch, kProgramProc, kSequence, kCallId, kConnId}) {
    // A request that lacks one of these fields makes at() throw, rather than give a reply with a
    // zero in it.
    reply.header[echoed] = header.at(echoed);
  }
  return reply;
}

WireFrame WireFrame::With(HeaderField field, uint64_t value) const {
  WireFrame changed = *this;
  changed.header[field] = value;
  return changed;
}

std::string WireFrame::Encode() const {
  std::string fields;
  for (const auto& [field, value] : header) {
    // These two go out as type 5 with four little-endian bytes, the others as varints. The map
    // yields the fields in ascending order of number.
    const bool fixed = field == kEpoch || field == kProgramProc;
    fields += Varint(field << 3 | (fixed ? 5 : 0)) + (fixed ? Little(value, 4) : Varint(value));
  }
  for (const auto& [field, bytes] : strings)
    fields += Varint(field << 3 | 2) + Varint(bytes.size()) + bytes;
  // The total and the fields' length are big-endian, but the message's length is little-endian.
  // The 7 stands for the prefix after the total: 2 + 3 bytes of lengths and 2 check bytes. With 20
  // bytes of fields, 5 of message and no data, the total is 32.
  return Reversed(Little(7 + fields.size() + message.size() + data.size(), 4)) +
         Reversed(Little(fields.size(), 2)) + Little(message.size(), 3) + Xor(fields) +
         Xor(message) + fields + message + data;
}

std::string KeyMessage(std::string_view bytes) {
  // 0x0a is the tag of field 1 with type 2 (1 << 3 | 2), so "ab" becomes 0a 02 61 62.
  return "\x0a" + Varint(bytes.size()) + std::string(bytes);
}

std::string Pattern(size_t size, uint64_t seed) {
  std::string bytes(size, 0);
  for (char& byte : bytes) {
    seed = seed * 6364136223846793005 + 1442695040888963407;
    // Takes the top byte, because the low bits of such a generator repeat after short periods. A
    // shorter pattern is the beginning of a longer one with the same seed.
    byte = static_cast<char>(seed >> 56);
  }
  return bytes;
}

// Owns `fd` from here on. Callers may pass the result of socket() or accept4() unchecked, as a
// negative one throws.
WireSocket::WireSocket(int fd) : fd_(fd) {
  Require(fd >= 0, "socket");
  // A call that waits longer than this returns an error or a short count, and both make Send and
  // Receive throw. On a listening socket it limits accept too.
  const timeval patience = {.tv_sec = 40};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    setsockopt(fd, SOL_SOCKET, option, &patience, sizeof(patience));
  }
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// Leaves -1 behind, so only one of the two objects closes the descriptor.
WireSocket::WireSocket(WireSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WireSocket WireSocket::Connect(uint16_t port, const char* to, const char* from) {
  const sockaddr_storage address = Address(to, port);
  WireSocket result(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Must come before connect, which would otherwise choose the local address itself. Port 0 lets
  // the kernel pick a free one.
  if (from != nullptr) Bind(result.fd_, Address(from, 0));
  Require(connect(result.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
          "connect");
  return result;
}

void WireSocket::Send(std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default end
  // the whole test program.
  Require(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes), "send");
}

std::string WireSocket::Receive(size_t size, int flags) {
  std::string bytes(size, 0);
  // MSG_WAITALL holds out for the full size, so a short count means a close, an error or a
  // timeout.
  Require(size == 0 || recv(fd_, bytes.data(), size, MSG_WAITALL | flags) == std::ssize(bytes),
          "recv");
  return bytes;
}

std::string WireSocket::Read(size_t size) { return Receive(size, 0); }
// The bytes stay in the socket, and the next Read returns them again.
std::string WireSocket::Peek(size_t size) { return Receive(size, MSG_PEEK); }

size_t WireSocket::Waiting() const {
  int bytes = 0;
  Require(ioctl(fd_, FIONREAD, &bytes) == 0, "FIONREAD");
  return static_cast<size_t>(bytes);
}

// The prefix has the total at 0, the fields' length at 4, the message's length at 6 and the check
// bytes at 9 and 10. The caller must read `*dataLen` bytes before it asks for another frame.
WireFrame WireSocket::ReadFrameStart(size_t* dataLen) {
  const std::string prefix = Read(11);
  const std::string fields = Read(FromLittle(Reversed(prefix.substr(4, 2))));
  WireFrame frame = {ParseHeader(fields), Read(FromLittle(prefix.substr(6, 3)))};
  Require(prefix[9] == Xor(fields) && prefix[10] == Xor(frame.message), "check bytes");
  *dataLen = FromLittle(Reversed(prefix.substr(0, 4))) - 7 - fields.size() - frame.message.size();
  return frame;
}

WireFrame WireSocket::ReadFrame() {
  size_t dataLen = 0;
  WireFrame frame = ReadFrameStart(&dataLen);
  frame.data = Read(dataLen);
  return frame;
}

bool WireSocket::AwaitClose() {
  char skipped[4096];
  for (;;) {
    const ssize_t got = recv(fd_, skipped, sizeof(skipped), 0);
    // A reset counts as a close. A receive that times out gives false.
    if (got <= 0) return got == 0 || errno == ECONNRESET;
  }
}

void WireSocket::Close() {
  // Clears fd_, so that the destructor may follow an explicit Close.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

WireListener::WireListener(const char* address, uint16_t port)
    : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  SetOption(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
  // Has to precede listen: accepted sockets inherit the size, and TCP settles the window scale
  // during the handshake.
  SetOption(socket_.fd(), SOL_SOCKET, SO_RCVBUF, 128 << 10);
  Bind(socket_.fd(), Address(address, port));
  sockaddr_in bound;
  socklen_t length = sizeof(bound);
  Require(listen(socket_.fd(), 64) == 0, "listen");
  // With port 0 the kernel chose the port in Bind, and this is how the listener learns it.
  Require(getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&bound), &length) == 0, "name");
  port_ = ntohs(bound.sin_port);
}

WireSocket WireListener::Accept() {
  return WireSocket(accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace vekt::test
