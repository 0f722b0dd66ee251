/*
 * Converts addresses between text, protobuf messages, sockaddrs and raw bytes, with IpAddr as the
 * form in the middle. One array holds either an IPv4 number, little-endian in its first four
 * bytes, or an IPv6 address in network order, so the family decides how the bytes are read.
 * set_ipv4 and set_ipv6 replace the whole value, flags included, and code that wants flags must
 * set them afterwards. parseSubnet and parseSocket split their text and leave the address to
 * parseString, which tries numeric forms before asking the resolver.
 */
#include "base/ip_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "base/host.h"
#include "base/murmur_hash.h"
#include "base/strings.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"

namespace vekt::fs {
namespace {

// The header spells these values out as plain numbers, so a platform where they differ must not
// compile.
static_assert(IPV4 == AF_INET && IPV6 == AF_INET6 && IPUNSPEC == AF_UNSPEC);

constexpr size_t kMaxSubnetAddressText = 45;
constexpr size_t kMaxSocketAddressText = 265;

std::optional<unsigned long> LeadingNumber(std::string_view text) {
  // strtoul needs a terminating zero, which a string_view does not promise.
  const std::string terminated(text);
  char* end;
  const unsigned long number = strtoul(terminated.c_str(), &end, 0);
  if (end == terminated.c_str()) return std::nullopt;
  return number;
}

}  // namespace

void Ipv4Addr::toString(char* buffer, uint32_t length) const {
  snprintf(buffer, length, "%u.%u.%u.%u", _addr >> 24, _addr >> 16 & 0xff, _addr >> 8 & 0xff,
           _addr & 0xff);
}

void Ipv6Addr::toString(char* buffer, uint32_t length) const {
  // Counts the leading zero bytes: 15 for ::1, and 16 for the all-zero address, which is written
  // as "::0".
  const size_t zeros = std::ranges::find_if(_addr, std::identity()) - _addr.begin();
  if (zeros >= 15) {
    snprintf(buffer, length, "::%x", _addr[15]);
    return;
  }

  // Every group is written with a ':' before it; one more opens a shortened address.
  char text[kIpTextSize] = ":";
  char* out = text + 1;
  // Rounds down to whole pairs of groups. Ten leading zero bytes give 8, so one zero group is
  // still written and the text starts with "::0000:".
  const size_t first = zeros / 4 * 4;
  for (size_t i = first; i < _addr.size(); i += 2) {
    // Room for five characters and a zero, which the next group overwrites. Eight groups end at 1
    // + 8 * 5 + 1 = 42 bytes, within kIpTextSize.
    out += snprintf(out, sizeof(":0000"), ":%02x%02x", _addr[i], _addr[i + 1]);
  }
  // With nothing shortened, both leading colons are skipped.
  CopyToBuffer(first == 0 ? text + 2 : text, {buffer, length});
}

IpAddr IpAddr::FromIpv4(uint32_t number) {
  IpAddr addr;
  StoreLittleEndian(addr._ipv6._addr.data(), number);
  addr._ipfamily = IPV4;
  return addr;
}

uint32_t IpAddr::ipv4() const { return LoadLittleEndian<uint32_t>(ipv6().data()); }

void IpAddr::set_ipv6(const void* bytes, size_t length) {
  // Filled aside and assigned last, so short input is padded with zeros and `bytes` may point into
  // this very address.
  IpAddr addr;
  std::copy_n(static_cast<const uint8_t*>(bytes), std::min(length, sizeof(Ipv6Addr)),
              addr._ipv6._addr.begin());
  addr._ipfamily = IPV6;
  *this = addr;
}

bool IpAddr::isLoopBack() const {
  if (has_ipv4()) return ipv4() >> 16 == 0x7f00;
  return has_ipv6() && memcmp(ipv6().data(), &in6addr_loopback, sizeof(in6_addr)) == 0;
}

bool IpAddr::isLinkLocal() const {
  if (has_ipv4()) return ipv4() >> 16 == 0xa9fe;
  return has_ipv6() && ipv6()[0] == 0xfe && ipv6()[1] == 0x80;
}

bool IpAddr::inSubnetRange(const IpAddr* subnet, uint8_t prefix) const {
  if (!isValid() || _ipfamily != subnet->_ipfamily) return false;
  uint8_t mine[16] = {};
  uint8_t theirs[16] = {};
  // Prefix bits count from the most significant byte, so both sides are compared in network order.
  // IPv4 fills four bytes and the rest stay zero, so a prefix above 32 acts as 32.
  IpAddrToBytes(this, mine, sizeof(mine));
  IpAddrToBytes(subnet, theirs, sizeof(theirs));

  const int bits = std::min<int>(prefix, 128);
  const int whole = bits / 8;
  if (memcmp(mine, theirs, whole) != 0) return false;
  // For a prefix of 20, `whole` is 2 and the shift is 4: third bytes 0x1f and 0x10 differ by 0x0f,
  // which shifts to 0, a match. Testing for whole bytes first also keeps a prefix of 128 from
  // reading index 16.
  return bits % 8 == 0 || (mine[whole] ^ theirs[whole]) >> (8 - bits % 8) == 0;
}

void IpAddr::CopyFrom(const IpAddr* other) {
  if (other->isValid()) *this = *other;
  // Flags are taken over even from a source without an address.
  _ipflags = other->_ipflags;
}

void IpAddr::CopyFrom(const IpAddrMsg* msg) {
  if (msg->has_ipv4()) set_ipv4(msg->ipv4().addr());
  // Set last, so IPv6 wins when the message holds both.
  if (msg->has_ipv6()) set_ipv6(msg->ipv6().addr().data(), msg->ipv6().addr().size());
}

void IpAddr::CopyFrom(const IPAddress* msg) {
  if (msg->has_host()) {
    set_ipv4(static_cast<uint32_t>(msg->host()));
  } else if (msg->has_hostipaddr()) {
    CopyFrom(&msg->hostipaddr());
  } else if (msg->has_virtualipaddr()) {
    CopyFrom(&msg->virtualipaddr());
    // Has to follow the copy, because the setters clear the flags.
    _ipflags = IPVIRTUAL;
  }
}

void IpAddr::CopyFrom(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    set_ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) return set_ipv4(LoadBigEndian<uint32_t>(bytes.s6_addr + 12));
    set_ipv6(&bytes, sizeof(bytes));
  }
}

void IpAddr::CopyFrom(uint64_t ipv6zeroval, uint64_t ipv6oneval) {
  const uint64_t halves[] = {ipv6zeroval, ipv6oneval};
  set_ipv6(halves, sizeof(halves));
}

void IpAddr::toIpAddrMsg(IpAddrMsg* msg) const {
  if (has_ipv4()) msg->mutable_ipv4()->set_addr(ipv4());
  if (has_ipv6()) msg->mutable_ipv6()->set_addr(ipv6().data(), ipv6().size());
}

void IpAddr::toIPAddress(IPAddress* msg) const {
  if (has_ipv4()) msg->set_host(static_cast<int32_t>(ipv4()));
  if (has_ipv6()) {
    toIpAddrMsg(msg->mutable_hostipaddr());
    if (isVirtual()) toIpAddrMsg(msg->mutable_virtualipaddr());
  }
}

bool IpAddr::Equals(const IpAddrMsg* msg) const {
  IpAddr other;
  other.CopyFrom(msg);
  return Equals(&other);
}

bool IpAddr::Equals(const IPAddress* msg) const {
  if (has_ipv4()) return msg->has_host() && static_cast<uint32_t>(msg->host()) == ipv4();
  // With neither field set, virtualipaddr() returns protobuf's default message, which holds no
  // address and so equals nothing.
  return Equals(msg->has_hostipaddr() ? &msg->hostipaddr() : &msg->virtualipaddr());
}

bool IpAddr::operator==(const IpAddr& other) const {
  if (_ipfamily != other._ipfamily) return false;
  if (has_ipv4()) return ipv4() == other.ipv4();
  // Two empty addresses are equal whatever their bytes and flags.
  return !has_ipv6() || _ipv6 == other._ipv6;
}

uint64_t IpAddr::hash() const {
  if (has_ipv4()) return ipv4();
  // Empty addresses compare equal, so they must share one hash.
  if (!has_ipv6()) return 0;
  char text[kIpTextSize];
  _ipv6.toString(text, sizeof(text));
  return StringHash()(text);
}

bool IpAddr::parseString(std::string_view text, bool skipParseHostName) {
  const std::string terminated(text);
  // Parsing into a local leaves this address untouched until a form has matched.
  uint8_t bytes[16];
  if (inet_pton(AF_INET, terminated.c_str(), bytes) == 1) {
    set_ipv4(LoadBigEndian<uint32_t>(bytes));
    return true;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), bytes) == 1) {
    set_ipv6(bytes, sizeof(bytes));
    return true;
  }
  return !skipParseHostName && parseHostName(text, IPUNSPEC);
}

bool IpAddr::parseHostName(std::string_view name, IpFamily family) {
  Clear();
  // The resolver would take "12345" for an IPv4 number.
  if (name.empty() || isNumericHost(name)) return false;
  for (const IpAddr& answer : ResolveHost(name, family)) {
    *this = answer;
    // Each answer is stored before it is judged, so if none is preferred the last one stays.
    if (!isLoopBack() && !isLinkLocal()) break;
  }
  return isValid();
}

bool IpAddr::parseSubnet(std::string_view text, uint8_t* prefix) {
  const size_t slash = text.find('/');
  if (slash == text.npos) return false;
  // The order matters: parsePrefix takes its upper limit from the family that parseString has just
  // set.
  if (slash <= kMaxSubnetAddressText && parseString(text.substr(0, slash)) &&
      parsePrefix(text.substr(slash + 1), prefix)) {
    return true;
  }
  // The address may already be set when the prefix turns out to be bad.
  Clear();
  *prefix = 0;
  return false;
}

bool IpAddr::parsePrefix(std::string_view text, uint8_t* prefix) const {
  const std::optional<unsigned long> number = LeadingNumber(text);
  const unsigned long width = has_ipv4() ? 32 : 128;
  // For an IPv4 address 1 and 32 pass, while 0 and 33 fail.
  const bool ok = number && (!isValid() || (*number >= 1 && *number <= width));
  *prefix = ok ? static_cast<uint8_t>(*number) : 0;
  return ok;
}

bool IpAddr::parseSocket(std::string_view text, uint16_t* port) {
  Clear();
  const std::optional<Endpoint> endpoint = SplitEndpoint(text);
  if (!endpoint) return false;
  *port = endpoint->port;
  return endpoint->host.size() <= kMaxSocketAddressText && parseString(endpoint->host) &&
         *port != 0;
}

bool IpAddr::isNumericHost(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

void IpAddr::toString(char* buffer, uint32_t length) const {
  std::fill_n(buffer, length, '\0');
  if (has_ipv4()) return Ipv4Addr{ipv4()}.toString(buffer, length);
  if (has_ipv6()) return _ipv6.toString(buffer, length);
  CopyToBuffer("Invalid IP", {buffer, length});
}

std::string IpAddr::toString() const {
  char text[kIpTextSize];
  toString(text, sizeof(text));
  return text;
}

void IpAddr::debugString(char* buffer, uint32_t length) const {
  std::string text;
  if (has_ipv4()) {
    text = StringPrintf("IPv4 Address: %s\nIPv4 Value: %u\n", toString().c_str(), ipv4());
  } else if (has_ipv6()) {
    text = StringPrintf("IPv6 Address: %s\nIPv6 Bytes:\n", toString().c_str());
    for (int i = 0; i < 16; ++i) text += StringPrintf("  S6ADDR[%d] = %02x\n", i, ipv6()[i]);
    text += "IPv6 Value:\n";
    for (int i = 0; i < 2; ++i) {
      text += StringPrintf("  ipv6[%d] = 02x%lx\n", i, LoadLittleEndian<uint64_t>(&ipv6()[8 * i]));
    }
  }
  // The empty address gets this one line and nothing else.
  text += !isValid()
              ? "IP Type: Invalid\n"
              : StringPrintf("Hash Value: %lu\nIs LoopBack: %s\nIs LinkLocal: %s\n", hash(),
                             isLoopBack() ? "True" : "False", isLinkLocal() ? "True" : "False");
  CopyToBuffer(text, {buffer, length});
}

void IpAddr::debugPrint() const {
  char text[1024];
  debugString(text, sizeof(text));
  printf("\n%s\n", text);
}

std::optional<Endpoint> SplitEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == text.npos) return std::nullopt;
  // A view into `text`, so the Endpoint must not outlive the characters it was split from.
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const unsigned long port = LeadingNumber(text.substr(colon + 1)).value_or(0);
  // Checked before narrowing: 70000 becomes 0 rather than 4464.
  return Endpoint{host, static_cast<uint16_t>(port <= UINT16_MAX ? port : 0)};
}

bool BytesToIpAddr(const void* bytes, uint32_t length, IpAddr* addr) {
  if (bytes == nullptr || addr == nullptr || (length != 4 && length != 16)) return false;
  // Saved here because either setter below resets the flags.
  const uint8_t flags = addr->get_flags();
  if (length == 4) {
    addr->set_ipv4(LoadBigEndian<uint32_t>(bytes));
  } else {
    addr->set_ipv6(bytes, length);
  }
  addr->set_flags(flags);
  return true;
}

bool IpAddrToBytes(const IpAddr* addr, void* bytes, uint32_t length) {
  if (addr == nullptr || bytes == nullptr) return false;
  // A larger buffer is accepted, but IPv4 writes only its first four bytes; inSubnetRange relies
  // on having zeroed the rest.
  if (addr->has_ipv4() && length >= 4) {
    StoreBigEndian(bytes, addr->ipv4());
  } else if (addr->has_ipv6() && length >= 16) {
    memcpy(bytes, addr->ipv6().data(), 16);
  } else {
    // The empty address and a buffer too short for the family end here, with nothing written.
    return false;
  }
  return true;
}

}  // namespace vekt::fs
