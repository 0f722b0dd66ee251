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

// The numbers of the fields written here, as in the message's declaration.
enum Field : int {
  kVersion = 1,
  kEpoch = 2,
  kProgramProc = 3,
  kSequence = 4,
  kCallId = 5,
  kRequest = 6,
  kPort = 7,
  kIpAddr = 10,
  kDoNotTimeout = 11,
  kConnId = 12,
  kMyId = 17,
  kFlags = 18,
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

}  // namespace vekt::fs
