#include "rpc/frame/header_codec.h"

#include <bit>
#include <cstring>

#include "proto/rpcheader.pb.h"
#include "rpc/frame/frame_prefix.h"

namespace vekt::fs {
namespace {

enum WireType : uint32_t { kVarint = 0, kLength = 2, kFixed32 = 5 };

constexpr uint32_t Tag(int field, WireType type) { return uint32_t(field) << 3 | type; }

constexpr size_t VarintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Writes bytes and keeps their check byte.
class Sink {
 public:
  explicit Sink(uint8_t* out) : out_(out) {}

  uint8_t check() const { return check_; }

  void Byte(uint8_t byte) {
    *out_++ = byte;
    check_ ^= byte;
  }
  void Varint(uint64_t value) {
    for (; value >= 0x80; value >>= 7) Byte(static_cast<uint8_t>(value | 0x80));
    Byte(static_cast<uint8_t>(value));
  }
  void Uint(int field, uint64_t value) {
    Varint(Tag(field, kVarint));
    Varint(value);
  }
  void Fixed32(int field, uint32_t value) {
    Varint(Tag(field, kFixed32));
    uint32_t little = value;
    if constexpr (std::endian::native == std::endian::big) little = __builtin_bswap32(value);
    std::memcpy(out_, &little, sizeof(little));
    out_ += sizeof(little);
    value ^= value >> 16;
    check_ ^= static_cast<uint8_t>(value ^ value >> 8);
  }
  // Bytes whose check byte the caller knows.
  void Run(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(out_, bytes.data(), bytes.size());
    out_ += bytes.size();
  }

 private:
  uint8_t* out_;
  uint8_t check_ = 0;
};

std::span<const uint8_t> AsBytes(const std::string& run) {
  return {reinterpret_cast<const uint8_t*>(run.data()), run.size()};
}

// Tags of fields 1 to 15 take one byte, those of 16 to 2047 two.
constexpr size_t TagSize(int field) { return field < 16 ? 1 : 2; }

constexpr size_t UintSize(int field, uint64_t value) { return TagSize(field) + VarintSize(value); }

// The numbers of the fields, as in the message's declaration.
enum Field : int {
  kVersion = 1,
  kEpoch = 2,
  kProgramProc = 3,
  kSequence = 4,
  kCallId = 5,
  kRequest = 6,
  kPort = 7,
  kAuth = 8,
  kAuthData = 9,
  kIpAddr = 10,
  kDoNotTimeout = 11,
  kConnId = 12,
  kKeyNum = 15,
  kServer = 16,
  kMyId = 17,
  kFlags = 18,
  kSessionKeyServer = 19,
  kCapabilities = 20,
  kRdmaPort = 21,
  kRdmaAccessInfo = 22,
  kHasRdmaPayload = 23,
  kIpv6Addr = 25,
};

}  // namespace

SteadyHeaderBytes SteadyHeaderBytes::From(const RpcHeader& header) {
  SteadyHeaderBytes steady;
  RpcHeader part;
  if (header.has_port()) part.set_port(header.port());
  *part.mutable_ipaddr() = header.ipaddr();
  steady.portAndAddresses = part.SerializeAsString();
  part.Clear();
  if (header.has_myid()) part.set_myid(header.myid());
  if (header.has_flags()) part.set_flags(header.flags());
  steady.idAndFlags = part.SerializeAsString();
  part.Clear();
  *part.mutable_ipv6addr() = header.ipv6addr();
  steady.ipv6Addresses = part.SerializeAsString();
  if (header.has_rdmaport()) steady.rdmaPort = header.rdmaport();
  for (const std::string* run :
       {&steady.portAndAddresses, &steady.idAndFlags, &steady.ipv6Addresses}) {
    steady.check ^= ComputeXor(AsBytes(*run));
  }
  return steady;
}

ComposedHeader::ComposedHeader(const SteadyHeaderBytes& steady, const FrameHeaderFields& fields)
    : steady_(steady), fields_(fields) {
  // Epoch and program_proc take a tag and four bytes each, request a tag and one byte.
  size_t size = UintSize(kVersion, kRpcVersion) + 2 * (1 + 4) +
                UintSize(kSequence, fields.sequence) + UintSize(kCallId, fields.callId) + 2 +
                UintSize(kConnId, fields.connId);
  size += steady.portAndAddresses.size() + steady.idAndFlags.size() + steady.ipv6Addresses.size();
  if (fields.doNotTimeout) size += 2;
  if (fields.capabilities) size += UintSize(kCapabilities, *fields.capabilities);
  if (const auto rdmaPort = fields.rdmaPort ? fields.rdmaPort : steady.rdmaPort) {
    size += UintSize(kRdmaPort, *rdmaPort);
  }
  if (const size_t length = fields.rdmaAccessInfo.size(); length != 0) {
    size += TagSize(kRdmaAccessInfo) + VarintSize(length) + length;
  }
  if (fields.hasRdmaPayload) size += TagSize(kHasRdmaPayload) + 1;
  size_ = size;
}

uint8_t ComposedHeader::WriteTo(uint8_t* out) const {
  Sink sink(out);
  sink.Uint(kVersion, kRpcVersion);
  sink.Fixed32(kEpoch, fields_.epoch);
  sink.Fixed32(kProgramProc, fields_.programProc);
  sink.Uint(kSequence, fields_.sequence);
  sink.Uint(kCallId, fields_.callId);
  sink.Uint(kRequest, fields_.request ? 1 : 0);
  sink.Run(AsBytes(steady_.portAndAddresses));
  if (fields_.doNotTimeout) sink.Uint(kDoNotTimeout, 1);
  sink.Uint(kConnId, fields_.connId);
  sink.Run(AsBytes(steady_.idAndFlags));
  if (fields_.capabilities) sink.Uint(kCapabilities, *fields_.capabilities);
  if (const auto rdmaPort = fields_.rdmaPort ? fields_.rdmaPort : steady_.rdmaPort) {
    sink.Uint(kRdmaPort, *rdmaPort);
  }
  if (const std::span<const uint8_t> info = fields_.rdmaAccessInfo; !info.empty()) {
    sink.Varint(Tag(kRdmaAccessInfo, kLength));
    sink.Varint(info.size());
    for (const uint8_t byte : info) sink.Byte(byte);
  }
  if (fields_.hasRdmaPayload) sink.Uint(kHasRdmaPayload, 1);
  sink.Run(AsBytes(steady_.ipv6Addresses));
  return sink.check() ^ steady_.check;
}

namespace {

// A varint read: where the bytes after it start, null if there is none, and its value.
struct Read {
  const uint8_t* next;
  uint64_t value;
};

// A varint in its shortest form, of a value that fits 64 bits, near the end of the bytes.
Read VarintNearEnd(const uint8_t* in, const uint8_t* end) {
  uint64_t result = 0;
  for (int i = 0; i < 10 && in + i < end; ++i) {
    const uint64_t byte = in[i];
    result |= (byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      if ((byte == 0 && i != 0) || (i == 9 && byte > 1)) break;
      return {in + i + 1, result};
    }
  }
  return {nullptr, 0};
}

// The same for one of more than two bytes.
[[gnu::noinline]] Read LongVarint(const uint8_t* in, const uint8_t* end) {
  if (end - in < 10) return VarintNearEnd(in, end);
  // Every byte but the last has its top bit set; each byte's 1 << 7 * i takes off the one before.
  uint64_t result = in[0];
#pragma GCC unroll 9
  for (int i = 1; i < 10; ++i) {
    const uint64_t byte = in[i];
    result += (byte - 1) << (7 * i);
    if (byte < 0x80) {
      if (byte == 0 || (i == 9 && byte > 1)) break;
      return {in + i + 1, result};
    }
  }
  return {nullptr, 0};
}

// Most varints of a header, its tags among them, take one byte, and nearly all the rest two.
inline Read ReadVarint(const uint8_t* in, const uint8_t* end) {
  if (end - in >= 2) [[likely]] {
    const uint64_t first = in[0];
    if (first < 0x80) return {in + 1, first};
    const uint64_t second = in[1];
    if (second < 0x80 && second != 0) return {in + 2, first + ((second - 1) << 7)};
    return LongVarint(in, end);
  }
  return VarintNearEnd(in, end);
}

// The bytes of a header being read, field by field in the order of their numbers.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes)
      : in_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // A cursor past the end, which no read here should leave, is not done: the header is refused.
  bool done() const { return in_ == end_; }

  // Whether the next field is `field`, of `type`; if so its tag is read. Nothing is read once the
  // cursor is at or past the end.
  bool Next(int field, WireType type) {
    const uint32_t tag = Tag(field, type);
    if (tag < 0x80) {
      if (in_ >= end_ || *in_ != tag) return false;
      in_ += 1;
      return true;
    }
    if (end_ - in_ < 2 || in_[0] != ((tag & 0x7f) | 0x80) || in_[1] != tag >> 7) return false;
    in_ += 2;
    return true;
  }

  // Each reads the field if it comes next, and each one after it of a repeated field, handing its
  // value to `set`; false if one came but could not be read. A varint beyond what its field holds
  // is one that no conforming writer sends: the general parser decides what it means.
  template <typename Set>
  bool Varint(int field, uint64_t most, bool repeated, const Set& set) {
    for (bool more = true; more && Next(field, kVarint); more = repeated) {
      const Read read = ReadVarint(in_, end_);
      if (read.next == nullptr || read.value > most) return false;
      in_ = read.next;
      set(read.value);
    }
    return true;
  }

  template <typename Set>
  bool Fixed32(int field, const Set& set) {
    if (!Next(field, kFixed32)) return true;
    if (end_ - in_ < 4) return false;
    uint32_t value;
    std::memcpy(&value, in_, sizeof(value));
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    in_ += 4;
    set(value);
    return true;
  }

  template <typename Set>
  bool Bytes(int field, bool repeated, const Set& set) {
    for (bool more = true; more && Next(field, kLength); more = repeated) {
      const Read length = ReadVarint(in_, end_);
      if (length.next == nullptr || length.value > static_cast<uint64_t>(end_ - length.next)) {
        return false;
      }
      set(reinterpret_cast<const char*>(length.next), length.value);
      in_ = length.next + length.value;
    }
    return true;
  }

 private:
  const uint8_t* in_;
  const uint8_t* const end_;
};

}  // namespace

// Our writers send the fields in the order of their numbers, each once; a header in another order,
// or with a field that is not read here, is left over and goes to the general parser.
bool ParsePlainHeader(std::span<const uint8_t> bytes, RpcHeader* header) {
  header->Clear();
  RpcHeader& h = *header;
  Reader in(bytes);
  constexpr uint64_t kBit = 1;
  constexpr uint64_t kU32 = UINT32_MAX;
  constexpr uint64_t kU64 = UINT64_MAX;
  constexpr bool kOnce = false;
  constexpr bool kRepeated = true;
  const bool read =
      in.Varint(kVersion, kU32, kOnce, [&h](uint64_t v) { h.set_version(v); }) &&
      in.Fixed32(kEpoch, [&h](uint32_t v) { h.set_epoch(v); }) &&
      in.Fixed32(kProgramProc, [&h](uint32_t v) { h.set_program_proc(v); }) &&
      in.Varint(kSequence, kU64, kOnce, [&h](uint64_t v) { h.set_sequence(v); }) &&
      in.Varint(kCallId, kU32, kOnce, [&h](uint64_t v) { h.set_callid(v); }) &&
      in.Varint(kRequest, kBit, kOnce, [&h](uint64_t v) { h.set_request(v != 0); }) &&
      in.Varint(kPort, kU32, kOnce, [&h](uint64_t v) { h.set_port(v); }) &&
      in.Varint(kAuth, kU32, kOnce, [&h](uint64_t v) { h.set_auth(v); }) &&
      in.Bytes(kAuthData, kOnce, [&h](const char* b, size_t n) { h.set_auth_data(b, n); }) &&
      in.Varint(kIpAddr, kU32, kRepeated, [&h](uint64_t v) { h.add_ipaddr(v); }) &&
      in.Varint(kDoNotTimeout, kBit, kOnce, [&h](uint64_t v) { h.set_donottimeout(v != 0); }) &&
      in.Varint(kConnId, kU32, kOnce, [&h](uint64_t v) { h.set_connid(v); }) &&
      in.Varint(kKeyNum, kU32, kOnce, [&h](uint64_t v) { h.set_keynum(v); }) &&
      in.Varint(kServer, kBit, kOnce, [&h](uint64_t v) { h.set_server(v != 0); }) &&
      in.Varint(kMyId, kU64, kOnce, [&h](uint64_t v) { h.set_myid(v); }) &&
      in.Varint(kFlags, kU32, kOnce, [&h](uint64_t v) { h.set_flags(v); }) &&
      in.Varint(kSessionKeyServer, kBit, kOnce,
                [&h](uint64_t v) { h.set_sessionkeyserver(v != 0); }) &&
      in.Varint(kCapabilities, kU32, kOnce, [&h](uint64_t v) { h.set_capabilities(v); }) &&
      in.Varint(kRdmaPort, kU32, kOnce, [&h](uint64_t v) { h.set_rdmaport(v); }) &&
      in.Bytes(kRdmaAccessInfo, kOnce,
               [&h](const char* b, size_t n) { h.set_rdmaaccessinfo(b, n); }) &&
      in.Varint(kHasRdmaPayload, kBit, kOnce, [&h](uint64_t v) { h.set_hasrdmapayload(v != 0); }) &&
      in.Bytes(kIpv6Addr, kRepeated, [&h](const char* b, size_t n) { h.add_ipv6addr(b, n); });
  return read && in.done();
}

}  // namespace vekt::fs
