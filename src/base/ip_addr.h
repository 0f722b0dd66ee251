#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vekt::fs {

class IPAddress;
class IpAddrMsg;

// The values of AF_UNSPEC, AF_INET and AF_INET6.
enum IpFamily : int32_t { IPUNSPEC = 0, IPV4 = 2, IPV6 = 10 };

enum IpFlag : uint8_t {
  IPDEFAULT = 0,
  IPVIRTUAL = 1,
  IPLOOPBACK = 2,
  IPLINKLOCAL = 4,
  IPNAT = 8,
  IPPROXY = 16,
  IPSLAVE = 32,
};

// Room for the text of any address and its terminating zero.
inline constexpr uint32_t kIpTextSize = 46;

struct Ipv4Addr {
  void toString(char* buffer, uint32_t length) const;
  bool operator==(const Ipv4Addr&) const = default;

  uint32_t _addr;  // Host order: 10.1.2.3 is 0x0A010203, on the wire too.
};

struct Ipv6Addr {
  // Not inet_ntop's form: only leading zeros are compressed. IpAddr::hash depends on every digit.
  void toString(char* buffer, uint32_t length) const;
  bool operator==(const Ipv6Addr&) const = default;

  std::array<uint8_t, 16> _addr;  // Network order.
};

// An IPv4 or IPv6 address with a byte of flags, or the empty address. A plain value whose 24 bytes
// are also stored in files. Pointer arguments are never null. The parsers that take host names
// block in the system resolver.
class IpAddr {
 public:
  constexpr IpAddr() = default;
  static IpAddr FromIpv4(uint32_t number);

  void Init() { Clear(); }
  void Clear() { *this = IpAddr(); }

  IpFamily get_ipfamily() const { return _ipfamily; }
  void set_ipfamily(IpFamily family) { _ipfamily = family; }
  bool has_ipv4() const { return _ipfamily == IPV4; }
  bool has_ipv6() const { return _ipfamily == IPV6; }
  bool isValid() const { return has_ipv4() || has_ipv6(); }
  bool isEmpty() const { return !isValid(); }

  uint32_t ipv4() const;
  const std::array<uint8_t, 16>& ipv6() const { return _ipv6._addr; }

  // Both clear the flags. Fewer than 16 bytes are padded with zeros; more are not read.
  void set_ipv4(uint32_t number) { *this = FromIpv4(number); }
  void set_ipv6(const void* bytes, size_t length);

  uint8_t get_flags() const { return _ipflags; }
  void set_flags(uint8_t flags) { _ipflags = flags; }
  bool get_ipflag(IpFlag flag) const { return (_ipflags & flag) != 0; }
  void set_ipflag(IpFlag flag) { _ipflags |= flag; }
  void clear_ipflag(IpFlag flag) { _ipflags &= ~flag; }
  bool isVirtual() const { return get_ipflag(IPVIRTUAL); }
  bool isNAT() const { return get_ipflag(IPNAT); }
  bool isSlave() const { return get_ipflag(IPSLAVE); }

  bool isLoopBack() const;   // 127.0.0.0/16 or ::1.
  bool isLinkLocal() const;  // 169.254.0.0/16 or fe80::/16.
  bool inSubnetRange(const IpAddr* subnet, uint8_t prefix) const;

  // A source that holds no address leaves this one as it is.
  void CopyFrom(const IpAddr* other);
  void CopyFrom(const IpAddrMsg* msg);
  void CopyFrom(const IPAddress* msg);  // host, else hostipaddr, else virtualipaddr.
  void CopyFrom(const sockaddr* addr);  // An IPv4-mapped address becomes IPv4.
  void CopyFrom(uint64_t ipv6zeroval, uint64_t ipv6oneval);  // Little-endian halves.

  // The empty address writes nothing.
  void toIpAddrMsg(IpAddrMsg* msg) const;
  void toIPAddress(IPAddress* msg) const;

  // Templates, so that this header need not know the file server's messages.
  template <typename Request>
  void CopyFromAssignForTabletRequest(const Request* request) {
    if (request->has_clientip()) return set_ipv4(request->clientip());
    if (request->has_clientipaddr()) return CopyFrom(&request->clientipaddr());
    Clear();
  }
  template <typename Request>
  void toAssignForTabletRequest(Request* request) const {
    if (has_ipv4()) request->set_clientip(ipv4());
    if (has_ipv6()) toIpAddrMsg(request->mutable_clientipaddr());
  }

  // Flags are not compared. The empty address Equals nothing, not even itself.
  bool Equals(const IpAddr* other) const { return isValid() && *this == *other; }
  bool Equals(const IpAddrMsg* msg) const;
  bool Equals(const IPAddress* msg) const;  // IPv4 is looked for only in `host`.

  // As Equals, but reflexive, as containers need it to be.
  bool operator==(const IpAddr& other) const;

  uint64_t hash() const;

  // Numeric text, else a host name. With `skipParseHostName`, a failure changes nothing.
  bool parseString(std::string_view text, bool skipParseHostName = false);

  // Prefers an answer that is neither loopback nor link-local. A failure leaves the empty address.
  bool parseHostName(std::string_view name, IpFamily family);

  // "address/prefix". Without a '/' nothing changes; any other failure clears both results.
  bool parseSubnet(std::string_view text, uint8_t* prefix);

  // A prefix length, from 1 to the width of this address's family.
  bool parsePrefix(std::string_view text, uint8_t* prefix) const;

  // "address:port", split as SplitEndpoint does. After a failure either half may still be set.
  bool parseSocket(std::string_view text, uint16_t* port);

  static bool isNumericHost(std::string_view text);

  // "Invalid IP" for the empty address. The first form zero-fills `buffer` and allocates nothing.
  void toString(char* buffer, uint32_t length) const;
  std::string toString() const;

  void debugString(char* buffer, uint32_t length) const;
  void debugPrint() const;

 private:
  Ipv6Addr _ipv6{};  // An IPv4 number takes the first four bytes.
  IpFamily _ipfamily = IPUNSPEC;
  uint8_t _ipflags = IPDEFAULT;
  [[maybe_unused]] uint8_t _padding[3] = {};
};
static_assert(sizeof(IpAddr) == 24 && std::has_unique_object_representations_v<IpAddr>);

using RpcIpAddr = IpAddr;

struct Endpoint {
  std::string_view host;  // Without brackets.
  uint16_t port;          // 0 when there are no digits or the number is no port.
};

// Splits at the last ':', so an IPv6 address needs no brackets but does need a port. The port is
// read as C reads a literal (0x1f, 017), and what follows it is ignored.
std::optional<Endpoint> SplitEndpoint(std::string_view text);

// Between an address and its 4 or 16 bytes in network order. The flags stay as they are.
bool BytesToIpAddr(const void* bytes, uint32_t length, IpAddr* addr);
bool IpAddrToBytes(const IpAddr* addr, void* bytes, uint32_t length);

}  // namespace vekt::fs

template <>
struct std::hash<vekt::fs::IpAddr> {
  size_t operator()(const vekt::fs::IpAddr& addr) const { return addr.hash(); }
};
