// Clear RPC headers read by the plain reader (rpc/frame `ParsePlainHeader`) against the general
// parser of the same bytes: a header as it comes, or one built with fields of any value, serialised
// or laid out as our writers lay it out, and perhaps then damaged, cut or given a varint in a
// longer form than needed. Whatever the plain reader accepts, the general parser accepts too, with
// the same message; a header of our writers' shape, left whole, the plain reader always accepts.

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/header_codec.h"

using namespace vekt::fs;

namespace {

// A value at one of its type's limits, or any value.
template <typename T>
T Value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return 0;
    case 1:
      return static_cast<T>(~T{0});
    case 2:
      return static_cast<T>(in.ConsumeIntegralInRange<T>(0, 0x7f) | 0x80);
    default:
      return in.ConsumeIntegral<T>();
  }
}

// The fields that a binding sets the same way in all its frames.
RpcHeader SteadyFields(FuzzedDataProvider& in) {
  RpcHeader steady;
  if (in.ConsumeBool()) steady.set_port(Value<uint32_t>(in));
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) steady.add_ipaddr(Value<uint32_t>(in));
  if (in.ConsumeBool()) steady.set_myid(Value<uint64_t>(in));
  if (in.ConsumeBool()) steady.set_flags(Value<uint32_t>(in));
  if (in.ConsumeBool()) steady.set_rdmaport(Value<uint32_t>(in));
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
    steady.add_ipv6addr(in.ConsumeRandomLengthString(24));
  }
  return steady;
}

// A header laid out as a binding lays out its frames'.
std::string Composed(FuzzedDataProvider& in) {
  const SteadyHeaderBytes steady = SteadyHeaderBytes::From(SteadyFields(in));
  FrameHeaderFields fields;
  fields.epoch = Value<uint32_t>(in);
  fields.programProc = Value<uint32_t>(in);
  fields.sequence = Value<uint64_t>(in);
  fields.callId = Value<uint32_t>(in);
  fields.request = in.ConsumeBool();
  fields.doNotTimeout = in.ConsumeBool();
  fields.connId = Value<uint32_t>(in);
  if (in.ConsumeBool()) fields.capabilities = Value<uint32_t>(in);
  if (in.ConsumeBool()) fields.rdmaPort = Value<uint32_t>(in);
  const std::vector<uint8_t> accessInfo =
      in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 511));
  fields.rdmaAccessInfo = accessInfo;
  fields.hasRdmaPayload = in.ConsumeBool();
  const ComposedHeader header(steady, fields);
  std::string bytes(header.size(), '\0');
  header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// A header with any of the fields set, some that the plain reader leaves to the general parser
// among them, and perhaps an unknown field after them. Sets `plain` when it has only the fields
// that the plain reader reads.
std::string Serialised(FuzzedDataProvider& in, bool* plain) {
  RpcHeader h = SteadyFields(in);
  if (in.ConsumeBool()) h.set_version(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_epoch(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_program_proc(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_sequence(Value<uint64_t>(in));
  if (in.ConsumeBool()) h.set_callid(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_request(in.ConsumeBool());
  if (in.ConsumeBool()) h.set_auth(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_auth_data(in.ConsumeRandomLengthString(48));
  if (in.ConsumeBool()) h.set_donottimeout(in.ConsumeBool());
  if (in.ConsumeBool()) h.set_connid(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_keynum(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_server(in.ConsumeBool());
  if (in.ConsumeBool()) h.set_sessionkeyserver(in.ConsumeBool());
  if (in.ConsumeBool()) h.set_capabilities(Value<uint32_t>(in));
  if (in.ConsumeBool()) h.set_rdmaaccessinfo(in.ConsumeRandomLengthString(511));
  if (in.ConsumeBool()) h.set_hasrdmapayload(in.ConsumeBool());
  *plain = true;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    *plain = false;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        h.add_ipv6(Value<uint64_t>(in));
        break;
      case 1:
        h.mutable_sessionkey()->set_key(in.ConsumeRandomLengthString(32));
        break;
      default:
        h.mutable_nextsessionkey()->set_key(in.ConsumeRandomLengthString(32));
        break;
    }
  }
  std::string bytes = h.SerializeAsString();
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    *plain = false;
    const uint32_t field = in.ConsumeIntegralInRange<uint32_t>(26, 40);
    bytes.push_back(static_cast<char>(field << 3));  // A varint, of the value 0.
    bytes.push_back('\0');
  }
  return bytes;
}

// Changes a byte, cuts the bytes, or writes a varint's last byte as two, 0x80 and 0x00: the same
// value in a longer form than needed, which the plain reader leaves to the general parser.
void Damage(FuzzedDataProvider& in, std::string* bytes) {
  for (int d = in.ConsumeIntegralInRange(0, 2); d > 0 && !bytes->empty(); --d) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, bytes->size() - 1);
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        (*bytes)[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        break;
      case 1:
        bytes->resize(at);
        break;
      default:
        if (static_cast<uint8_t>((*bytes)[at]) < 0x80) {
          (*bytes)[at] = static_cast<char>((*bytes)[at] | 0x80);
          bytes->insert(at + 1, 1, '\0');
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  // Parsed into again and again, as a context's header is.
  static RpcHeader plain;
  FuzzedDataProvider in(input, size);
  std::string bytes;
  bool whole = false;  // Our writers' shape, left as it was written.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      bytes = in.ConsumeRemainingBytesAsString();
      break;
    case 1:
      bytes = Composed(in);
      whole = true;
      break;
    default:
      bytes = Serialised(in, &whole);
      break;
  }
  if (in.ConsumeBool()) {
    Damage(in, &bytes);
    whole = false;
  }
  // A copy of exactly its size, so that a read past its end is one past the allocation.
  const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  const bool read = ParsePlainHeader(exact, &plain);
  FUZZ_CHECK(read || !whole);
  if (!read) return 0;
  RpcHeader general;
  FUZZ_CHECK(general.ParseFromString(bytes));
  FUZZ_CHECK(plain.SerializeAsString() == general.SerializeAsString());
  return 0;
}
