// The RpcHeader's bytes written and read without the general message code, for the shape that
// this library's own frames have. A frame's own fields are written around runs that a binding
// serialises once (its addresses, its host id and its flags); the bytes are those that serialising
// an RpcHeader with the same fields set gives. A header of that shape is read field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vekt::fs {

class RpcHeader;

// The fields of a header that a binding sets the same way in all its frames, as bytes, in three
// runs that lie between the fields of each frame's own.
struct SteadyHeaderBytes {
  // Takes port, ipaddr, myid, flags, rdmaport and ipv6addr from `header`; a field that is not set
  // stays out. Any other field of `header` is ignored.
  static SteadyHeaderBytes From(const RpcHeader& header);

  std::string portAndAddresses;  // port and ipaddr
  std::string idAndFlags;        // myid and flags
  std::optional<uint32_t> rdmaPort;
  std::string ipv6Addresses;  // ipv6addr
  uint8_t check = 0;          // The check byte of the three runs together.
};

// A frame's own fields. Those that are false or empty stay out of the header, but for `request`.
struct FrameHeaderFields {
  uint32_t epoch = 0;
  uint32_t programProc = 0;
  uint64_t sequence = 0;
  uint32_t callId = 0;
  bool request = false;
  bool doNotTimeout = false;
  uint32_t connId = 0;
  std::optional<uint32_t> capabilities;
  std::optional<uint32_t> rdmaPort;  // In place of the steady one.
  std::span<const uint8_t> rdmaAccessInfo;
  bool hasRdmaPayload = false;
};

// A header put together from the steady runs and a frame's fields; both must outlive it.
class ComposedHeader {
 public:
  ComposedHeader(const SteadyHeaderBytes& steady, const FrameHeaderFields& fields);

  // What RpcHeader::ByteSizeLong gives for the same fields.
  size_t size() const { return size_; }

  // Writes size() bytes and returns their check byte.
  uint8_t WriteTo(uint8_t* out) const;

 private:
  const SteadyHeaderBytes& steady_;
  const FrameHeaderFields& fields_;
  size_t size_ = 0;
};

// Parses `bytes` into `header` as RpcHeader::ParseFromArray would, when they hold only the fields
// that plain frames carry, in the order of their numbers, each with its declared wire type and in
// its shortest form. Returns false, with `header` in no particular state, for anything else, well
// formed or not: the caller then parses it generally.
[[nodiscard]] bool ParsePlainHeader(std::span<const uint8_t> bytes, RpcHeader* header);

}  // namespace vekt::fs
