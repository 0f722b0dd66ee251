/*
 * Builds and parses the frames of a secure RPC connection and moves them over a TCP socket. An
 * outgoing frame passes through EncodeFrame, which seals its header and message under the frame's
 * own key, and then SendBytes; a test can also pass bytes it has spoiled straight to SendBytes.
 * Receive goes the other way: it reads the length, then the rest, cuts the fields out in order and
 * opens them with the key it is given. Both directions rely on one layout, so a change to
 * EncodeFrame needs the same change in Receive.
 */
#include "tests/rpc/secure/sealed_wire.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <numeric>

#include "rpc/net/socket_address.h"

namespace vekt::fs {
namespace {

constexpr size_t kIv = 16, kTag = 16;

// Needs a mutable string, which is why Gcm takes its key and iv by value.
uint8_t* Bytes(std::string& text) { return reinterpret_cast<uint8_t*>(text.data()); }

// AES-256-GCM over `text` in place. `tag` is written when encrypting, and checked otherwise.
void Gcm(bool encrypt, std::string key, std::string iv, std::string& text, std::string& tag) {
  const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  int length = 0;
  // ASSERT returns from Gcm alone: the test is marked as failed, but the caller goes on with
  // `text` unchanged.
  ASSERT_EQ(key.size(), 32);
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt);
  // GCM assumes an IV of 12 bytes, so the length must be set before the IV itself, hence the two
  // init calls.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIv, nullptr);
  EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(iv), encrypt);
  EVP_CipherUpdate(ctx.get(), Bytes(text), &length, Bytes(text), static_cast<int>(text.size()));
  // When decrypting, the expected tag must be in place before the final step, which compares it;
  // when encrypting, the tag exists only after that step.
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), Bytes(text), &length), 1) << "sealed with another key";
  if (encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag.data());
}

// Gives IV, ciphertext and tag, 32 bytes more than the text: 8 bytes become 40. An empty text
// stays empty and has no tag. The IV is drawn anew for each call, since GCM must not use one twice
// with the same key.
std::string Seal(const std::string& key, std::string text) {
  if (text.empty()) return text;
  std::string iv(kIv, '\0'), tag(kTag, '\0');
  RAND_bytes(Bytes(iv), kIv);
  Gcm(true, key, iv, text, tag);
  return iv + text + tag;
}

std::string Open(const std::string& key, const std::string& sealed) {
  if (sealed.empty()) return sealed;
  std::string text = sealed.substr(kIv, sealed.size() - kIv - kTag);
  std::string tag = sealed.substr(sealed.size() - kTag);
  Gcm(false, key, sealed.substr(0, kIv), text, tag);
  return text;
}

// The check byte of a part sent in the clear; 0 for an empty one.
char Xor(const std::string& text) {
  return std::accumulate(text.begin(), text.end(), '\0', std::bit_xor<char>());
}

// Keeps the low `width` bytes: 5000 in three bytes is 88 13 00 in hex. Reversed turns this into
// big-endian and back.
std::string LittleEndian(size_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string Reversed(const std::string& bytes) { return {bytes.rbegin(), bytes.rend()}; }

size_t FromBigEndian(const std::string& bytes) {
  size_t value = 0;
  // The unsigned type matters: a signed byte of 0x80 or more would spread its sign over the higher
  // bits.
  for (const unsigned char byte : bytes) value = value << 8 | byte;
  return value;
}

}  // namespace

std::string EncodeFrame(const WireFrame& frame) {
  const bool sealed = !frame.key.empty();
  // Flag 0x40 leaves the message clear under a sealed header.
  const bool messageSealed = sealed && !(frame.header.flags() & 0x40);
  std::string header = frame.header.SerializeAsString();
  if (sealed) header = Seal(frame.key, header);
  const std::string message = messageSealed ? Seal(frame.key, frame.message) : frame.message;
  // Eleven fixed bytes come first: sealed flag, ticket length (3, little-endian), header length
  // (2, big-endian), message length (3, little-endian) and two check bytes. A sealed part has a
  // zero check byte, as its tag covers it. Ticket and data are never sealed, and data has no
  // length of its own: it is what remains.
  const std::string rest = LittleEndian(sealed, 1) + LittleEndian(frame.ticket.size(), 3) +
                           Reversed(LittleEndian(header.size(), 2)) +
                           LittleEndian(message.size(), 3) + (sealed ? '\0' : Xor(header)) +
                           (messageSealed ? '\0' : Xor(message)) + frame.ticket + header + message +
                           frame.data;
  // The length does not count its own four bytes.
  return Reversed(LittleEndian(rest.size(), 4)) + rest;
}

SealedWire::SealedWire(UniqueFd fd) : fd_(std::move(fd)) {
  const timeval wait = {.tv_sec = kReceiveSeconds, .tv_usec = 0};
  EXPECT_EQ(setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
}

SealedWire SealedWire::Connect(uint16_t port, const char* address) {
  IpAddr ip;
  EXPECT_TRUE(ip.parseString(address));
  const SocketAddress source(ip, 0), target(ip, port);
  UniqueFd fd = OpenTcpSocket(AF_INET, 0);
  // Port 0 lets the system choose the source port; only the source address is fixed.
  EXPECT_EQ(bind(fd.get(), source.get(), source.size()), 0);
  EXPECT_EQ(connect(fd.get(), target.get(), target.size()), 0);
  return SealedWire(std::move(fd));
}

SealedWire SealedWire::Accept(int listener) {
  pollfd entry = {.fd = listener, .events = POLLIN};
  // Waits without a limit, unlike Receive.
  EXPECT_EQ(poll(&entry, 1, -1), 1);
  return SealedWire(UniqueFd(accept(listener, nullptr, nullptr)));
}

void SealedWire::SendBytes(const std::string& bytes) {
  // Without MSG_NOSIGNAL, a peer that has already closed could end the process with SIGPIPE
  // instead of failing the test.
  EXPECT_EQ(send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

std::optional<std::string> SealedWire::Read(size_t size) {
  std::string bytes(size, '\0');
  // MSG_WAITALL gathers a frame that arrives in pieces, so a short count means a close, an error
  // or the time limit.
  const ssize_t got = recv(fd_.get(), bytes.data(), size, MSG_WAITALL);
  if (got == std::ssize(bytes)) return bytes;
  // Short of a close, the peer has left a frame unfinished or not sent one.
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    ADD_FAILURE() << "no whole frame within " << kReceiveSeconds << " s";
  }
  return std::nullopt;
}

std::optional<WireFrame> SealedWire::Receive(const std::string& key) {
  const std::optional<std::string> total = Read(4);
  const std::optional<std::string> rest = total ? Read(FromBigEndian(*total)) : std::nullopt;
  if (!rest) return std::nullopt;
  size_t position = 0;
  const auto take = [&](size_t size) {
    // Returns the next `size` bytes and moves past them, so the calls below must stay in the order
    // of the layout.
    return rest->substr(std::exchange(position, position + size), size);
  };

  const bool sealed = take(1)[0] == 1;
  const size_t ticketLen = FromBigEndian(Reversed(take(3)));
  const size_t hdrLen = FromBigEndian(take(2));
  const size_t msgLen = FromBigEndian(Reversed(take(3)));
  const std::string checkBytes = take(2);
  WireFrame frame = {.key = sealed ? key : "", .ticket = take(ticketLen)};
  const std::string header = take(hdrLen), message = take(msgLen);
  frame.data = rest->substr(position);

  // The header has to be opened first, because its flags tell whether the message is sealed.
  EXPECT_TRUE(frame.header.ParseFromString(sealed ? Open(key, header) : header));
  const bool messageSealed = sealed && !(frame.header.flags() & 0x40);
  frame.message = messageSealed ? Open(key, message) : message;
  EXPECT_EQ(checkBytes[0], sealed ? '\0' : Xor(header));
  EXPECT_EQ(checkBytes[1], messageSealed ? '\0' : Xor(message));
  return frame;
}

}  // namespace vekt::fs
