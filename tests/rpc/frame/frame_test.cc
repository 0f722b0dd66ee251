/*
 * Checks the bytes that frames carry on the wire against fixed bytes, plain arithmetic or
 * protobuf's own output. The prefix and layout tests pin the length fields and their limits, and
 * the outgoing frame is read, advanced and rewound against the buffer it was built from. For the
 * header codec, each set from SteadyCases is paired with each from FrameCases, and Expected merges
 * the two into an RpcHeader. Its serialisation is the reference for ComposedHeader and, whole or
 * damaged, the input on which ParsePlainHeader is compared with protobuf's parser.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "proto/rpcheader.pb.h"
#include "rpc/binding/splice_pipe.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/header_codec.h"
#include "rpc/frame/outgoing_frame.h"

namespace vekt::fs {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBindingFlags = 0xbf;

// The first four bytes count what follows them. In the first case that is 7 more bytes of prefix,
// 100 of header and 200 of message: 307, or 0x133. The secure prefix is four bytes longer, which
// gives 311, or 0x137. The last case adds the ticket and the data: 11 + 258 + 259 + 70000 +
// 0x01000000 = 0x01011380.
TEST(FramePrefix, MatchesGoldenBytes) {
  const struct {
    bool secure;
    FramePrefix prefix;
    uint64_t dataLen;
    Bytes golden;
  } kCases[] = {
      {false,
       {.hdrLen = 100, .msgLen = 200, .hdrXor = 0xaa, .msgXor = 0xbb},
       0,
       {0, 0, 1, 0x33, 0, 0x64, 0xc8, 0, 0, 0xaa, 0xbb}},
      {true,
       {.hdrLen = 100, .msgLen = 200},
       0,
       {0, 0, 1, 0x37, 0, 0, 0, 0, 0, 0x64, 0xc8, 0, 0, 0, 0}},
      {true,
       {.encrypted = true, .ticketLen = 0x0102, .hdrLen = 0x0103, .msgLen = 70000},
       0x01000000,
       {1, 1, 0x13, 0x80, 1, 2, 1, 0, 1, 3, 0x70, 0x11, 1, 0, 0}},
  };
  // Each case is copied because SetTotalLen changes the prefix, and Encode then writes the total
  // that it stored.
  for (auto c : kCases) {
    ASSERT_TRUE(c.prefix.SetTotalLen(c.dataLen, c.secure));
    Bytes bytes(FramePrefix::Size(c.secure));
    c.prefix.Encode(bytes.data(), c.secure);
    EXPECT_EQ(bytes, c.golden);

    // Decoding starts from the golden bytes rather than from those just encoded, so a mistake that
    // both directions share cannot cancel out.
    const FramePrefix decoded = FramePrefix::Decode(c.golden.data(), c.secure);
    EXPECT_EQ(decoded.DataLen(c.secure), static_cast<int64_t>(c.dataLen));
    decoded.Encode(bytes.data(), c.secure);
    EXPECT_EQ(bytes, c.golden);
  }
}

TEST(FramePrefix, RefusesWhatNoReaderCouldTake) {
  EXPECT_TRUE((FramePrefix{.ticketLen = 65535}).SetTotalLen(0, true));
  EXPECT_FALSE((FramePrefix{.ticketLen = 65536}).SetTotalLen(0, true));
  // The clear prefix adds 7 to the data, so the total accepted here is 2^31 - 5. With the four
  // bytes of the total itself the frame is 2^31 - 1 bytes long, the largest signed 32-bit number.
  // One byte more is refused.
  EXPECT_TRUE(FramePrefix().SetTotalLen((1u << 31) - 12, false));
  EXPECT_FALSE(FramePrefix().SetTotalLen((1u << 31) - 11, false));
  // Cut to 32 bits this length would be 0 and pass as an empty frame, so the sum has to be checked
  // in 64 bits.
  EXPECT_FALSE(FramePrefix().SetTotalLen(uint64_t{1} << 32, false));
}

TEST(FrameLayout, TheLongestMessageIsOneBelowItsFieldsRange) {
  Bytes message(MaxMsgLenExtended);
  OutgoingFrame frame;
  // Both lengths view the same buffer, and the message is a lone piece, so nothing but its length
  // decides between the two results.
  for (const auto& [length, expected] : {std::pair{message.size() - 1, LayoutError::kNone},
                                         std::pair{message.size(), LayoutError::kMessageTooLong}}) {
    const iovec lone = {message.data(), length};
    EXPECT_EQ(LayOutClearFrame(RpcHeader{}, FrameBody(nullptr, {}, {&lone, 1}), false, &frame),
              expected);
  }
}

TEST(OutgoingFrame, YieldsItsBytesOnceHoweverItIsAdvancedAndAgainAfterRewind) {
  std::mt19937 random(1);
  Bytes bytes(3000);
  // The generator goes by reference so that the draws below continue its sequence; a copy would
  // repeat the numbers that filled the buffer. The constant seed makes each run the same.
  std::ranges::generate(bytes, std::ref(random));
  std::vector<iovec> data;
  for (size_t at = 700; at < bytes.size(); at += data.back().iov_len) {
    // About a third of the pieces come out empty, since the first factor is then 0. The others
    // have at most 2 * 89 = 178 bytes, and the last is cut to end with the buffer.
    data.push_back(
        {&bytes[at], std::min<size_t>(random() % 3 * (random() % 90), bytes.size() - at)});
  }
  data.push_back({nullptr, 0});
  OutgoingFrame frame;
  // The frame gets its bytes in three ways: 600 are copied into the space that Build returns, 100
  // are passed as a block of their own, and the remaining 2300 are the data pieces.
  std::copy_n(bytes.begin(), 600, frame.Build(600, {&bytes[600], 100}, data).begin());

  for (int round = 0; round < 20; ++round, frame.Rewind()) {
    for (size_t done = 0; done < bytes.size();) {
      Bytes rest;
      const auto append = [&rest](iovec piece) {
        const auto* first = static_cast<const uint8_t*>(piece.iov_base);
        rest.insert(rest.end(), first, first + piece.iov_len);
        // Returning false for an empty piece makes the assertion below fail, so the empty pieces
        // put into the data must never reach a reader.
        return piece.iov_len > 0;
      };
      ASSERT_TRUE(frame.front().ForEach(append) && frame.data().ForEach(append));
      ASSERT_EQ(rest, Bytes(bytes.begin() + done, bytes.end()));
      // A step may be 0, which must change nothing, and may end inside a piece or cross several.
      const size_t step = std::min<size_t>(random() % 200, frame.remaining());
      frame.Advance(step);
      done += step;
    }
    EXPECT_EQ(frame.remaining(), 0u);
  }
}

TEST(SplitVec, ExposesTheWholePages) {
  const struct {
    uintptr_t offset;
    size_t length;
    std::vector<size_t> pieces;
  } kCases[] = {
      {0, 8192, {8192}},  {0, 10000, {8192, 1808}},  {256, 10000, {3840, 4096, 2064}},
      {77, 4096, {4096}}, {256, 5000, {3840, 1160}},
  };
  for (const auto& c : kCases) {
    iovec pieces[3];
    // The address is made up, so SplitVec may calculate with it but not read through it. At offset
    // 256, 10000 bytes give 4096 - 256 = 3840 up to the page's end, one whole page of 4096, and
    // the 2064 left over. Whole pages in a row stay one piece, as 8192 shows.
    const int count = SplitVec({reinterpret_cast<void*>(0x10000 + c.offset), c.length}, pieces);
    std::vector<size_t> lengths;
    for (int i = 0; i < count; ++i) lengths.push_back(pieces[i].iov_len);
    EXPECT_EQ(lengths, c.pieces);
  }
}

// The steady fields of three kinds of binding, and a frame's own in their extremes.
std::vector<RpcHeader> SteadyCases() {
  std::vector<RpcHeader> cases(3);  // The first one lists nothing: a binding to an outside peer.
  cases[0].set_flags(0);
  RpcHeader& local = cases[1];
  local.set_port(65535);
  local.add_ipaddr(0x0a090001);
  local.add_ipaddr(0xffffffff);
  local.add_ipv6addr(std::string(16, '\xfe'));
  local.add_ipv6addr(std::string(16, '\0'));
  local.set_myid(~uint64_t{0} - 1);
  local.set_flags(0x0d);
  local.set_rdmaport(0);
  RpcHeader& external = cases[2];
  external.set_port(0);
  external.add_ipaddr(1);
  external.set_myid(1);
  external.set_flags(kBindingFlags);
  external.set_rdmaport(0);
  return cases;
}

// The access info in the result is a view of the argument, which must outlive it and hold at least
// one byte. As varints, 128 is the smallest value of two bytes, 16383 the largest, and 16384 the
// first to need three.
std::vector<FrameHeaderFields> FrameCases(const std::string& accessInfo) {
  const std::span<const uint8_t> info(reinterpret_cast<const uint8_t*>(accessInfo.data()),
                                      accessInfo.size());
  return {
      {},
      {.epoch = 1,
       .programProc = 667u << 16 | 21,
       .sequence = 1,
       .callId = 1,
       .request = true,
       .connId = 1,
       .capabilities = 1},
      {.epoch = ~0u,
       .programProc = ~0u,
       .sequence = ~uint64_t{0},
       .callId = ~0u,
       .doNotTimeout = true,
       .connId = ~0u,
       .rdmaPort = 0,
       .hasRdmaPayload = true},
      {.sequence = 128,
       .callId = 16383,
       .connId = 16384,
       .rdmaPort = 20049,
       .rdmaAccessInfo = info.first(1)},
      {.sequence = uint64_t{1} << 35, .request = true, .rdmaPort = 1, .rdmaAccessInfo = info},
  };
}

// What BuildHeader would set for the same fields.
RpcHeader Expected(const RpcHeader& steady, const FrameHeaderFields& fields) {
  RpcHeader header = steady;
  header.set_version(kRpcVersion);
  header.set_epoch(fields.epoch);
  header.set_program_proc(fields.programProc);
  header.set_sequence(fields.sequence);
  header.set_callid(fields.callId);
  header.set_request(fields.request);
  header.set_connid(fields.connId);
  if (fields.doNotTimeout) header.set_donottimeout(true);
  if (fields.capabilities) header.set_capabilities(*fields.capabilities);
  // What counts is whether a port is given, not its value: a port of 0 is set too, and replaces
  // the one from the steady fields.
  if (fields.rdmaPort) header.set_rdmaport(*fields.rdmaPort);
  if (!fields.rdmaAccessInfo.empty()) {
    header.set_rdmaaccessinfo(fields.rdmaAccessInfo.data(), fields.rdmaAccessInfo.size());
  }
  if (fields.hasRdmaPayload) header.set_hasrdmapayload(true);
  return header;
}

std::string Serialized(const RpcHeader& header) {
  // The comparisons depend on fields going out in the order of their numbers.
  std::string bytes;
  EXPECT_TRUE(header.SerializeToString(&bytes));
  return bytes;
}

Bytes ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(HeaderCodec, AComposedHeaderIsTheMessagesSerialisation) {
  const std::string accessInfo(200, '\x5a');  // Its length takes two bytes.
  for (const RpcHeader& steadyFields : SteadyCases()) {
    const SteadyHeaderBytes steady = SteadyHeaderBytes::From(steadyFields);
    for (const FrameHeaderFields& fields : FrameCases(accessInfo)) {
      const std::string expected = Serialized(Expected(steadyFields, fields));
      SCOPED_TRACE(testing::PrintToString(ToBytes(expected)));
      const ComposedHeader header(steady, fields);
      ASSERT_EQ(header.size(), expected.size());
      Bytes bytes(header.size() + 1, 0xee);
      const uint8_t check = header.WriteTo(bytes.data());
      EXPECT_EQ(bytes.back(), 0xee);  // Not a byte more.
      bytes.pop_back();
      EXPECT_EQ(bytes, ToBytes(expected));
      EXPECT_EQ(check, ComputeXor(bytes));
    }
  }
}

// Headers of every shape that frames have, parsed by both parsers, and the same bytes damaged: the
// plain parser either gives what the general one gives, or leaves the header to it.
TEST(HeaderCodec, ThePlainParserAgreesWithTheGeneralOneOrStandsAside) {
  const std::string accessInfo(130, '\x01');
  std::vector<std::string> headers;
  for (const RpcHeader& steady : SteadyCases()) {
    for (const FrameHeaderFields& fields : FrameCases(accessInfo)) {
      headers.push_back(Serialized(Expected(steady, fields)));
    }
  }
  RpcHeader rare;  // The fields of an authenticated first frame, a server's frame and a key's.
  rare.set_auth(3);
  rare.set_auth_data("ticket");
  rare.set_keynum(2);
  rare.set_server(true);
  rare.set_sessionkeyserver(false);
  headers.push_back(Serialized(rare));

  RpcHeader plain;  // Parsed into again and again, as a context's header is.
  RpcHeader general;
  const auto agree = [&](const std::string& bytes) {
    // A copy of exactly its size: a string's bytes are followed by its terminator, so a read one
    // past the end would go unnoticed even under the address sanitizer.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // A refusal ends the comparison. Once the plain parser accepts, the general one must accept
    // too and serialise to the same bytes, which also exposes fields left in `plain` by an earlier
    // parse.
    if (!ParsePlainHeader(exact, &plain)) return false;
    EXPECT_TRUE(general.ParseFromString(bytes)) << testing::PrintToString(ToBytes(bytes));
    EXPECT_EQ(Serialized(plain), Serialized(general)) << testing::PrintToString(ToBytes(bytes));
    return true;
  };
  for (const std::string& header : headers) EXPECT_TRUE(agree(header));

  int standsAside = 0;
  for (const std::string& header : headers) {
    for (size_t length = 0; length < header.size(); ++length) {
      // Each proper prefix is tried, the empty one included. Either outcome is allowed, since a
      // cut between two fields can leave a well-formed header.
      standsAside += !agree(header.substr(0, length));
    }
    for (size_t at = 0; at < header.size(); ++at) {
      for (const uint8_t value : {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff}) {
        std::string damaged = header;
        damaged[at] = static_cast<char>(value);
        standsAside += !agree(damaged);
      }
    }
  }
  // Without a single refusal the damage would have tested nothing of how the plain parser stands
  // aside.
  EXPECT_GT(standsAside, 0);

  const struct {
    const char* why;
    std::string bytes;
  } kOthers[] = {
      {"an unknown field", std::string("\x08\x01\xf0\x01\x05", 5)},
      {"addresses packed", std::string("\x52\x02\x01\x02", 4)},
      {"a session key", std::string("\x6a\x00", 2)},
      {"a bool of 2", std::string("\x30\x02", 2)},
      {"a varint longer than it needs", std::string("\x28\x81\x00", 3)},
      {"an id beyond 32 bits", std::string("\x28\x80\x80\x80\x80\x10", 6)},
      {"field 0", std::string("\x00\x01", 2)},
      {"a fixed field as a varint", std::string("\x10\x01", 2)},
      {"fields out of order", std::string("\x28\x01\x20\x01", 4)},
      {"a field twice", std::string("\x28\x01\x28\x02", 4)},
  };
  // The plain parser must refuse these even where protobuf's would take them, as it does a field
  // given twice, keeping the last value. Their lengths are spelled out because some contain zero
  // bytes, at which a plain literal would end.
  for (const auto& other : kOthers) {
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(other.bytes.data()),
                                        other.bytes.size());
    EXPECT_FALSE(ParsePlainHeader(span, &plain)) << other.why;
  }
}

}  // namespace
}  // namespace vekt::fs
