// The walk of a received ONC-over-RDMA header: where its lists and its call lie for the layouts a
// client sends, and the error code for every header that does not fit in what arrived, has more
// than one write chunk or is not a call of version 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "rdma/onc/rdma_header.h"
#include "rdma/onc/reply_placement.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// A header written word by word, each in network order.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  // Each word takes four bytes, highest first, so 32 becomes 00 00 00 20 on any host.
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    const uint32_t wire = htonl(word);
    const auto* b = reinterpret_cast<const uint8_t*>(&wire);
    bytes.insert(bytes.end(), b, b + 4);
  }
  return bytes;
}

constexpr uint32_t kXid = 0x01020304;
// The fixed words of a version 1 call with 32 credits asked for.
#define CALL kXid, 1, 32, RDMA_MSG

TEST(OncRdmaHeader, WalksTheLayoutsAClientSends) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    // Byte offsets from the header's start. Four fixed words fill 0 to 15 and the read list starts
    // at 16, so with nothing offered the write list is at 20, the reply chunk at 24 and the end at
    // 28. A read entry is six words: two of them reach 64, the end marker takes four bytes, and
    // the write list starts at 68. A write chunk of three segments spans 8 + 3 * 16 bytes from 20,
    // so its list's end marker is at 76 and the reply chunk at 80.
    size_t length, writeList, replyChunk;
    uint32_t reads, writeSegments, replySegments;
  };
  const Case cases[] = {
      {"no chunks", Words({CALL, 0, 0, 0}), 28, 20, 24, 0, 0, 0},
      {"two read entries",
       Words({CALL, 1, 0, 7, 100, 0, 0x1000, 1, 100, 7, 50, 0, 0x2000, 0, 0, 0}), 76, 68, 72, 2, 0,
       0},
      {"write chunk of three segments",
       Words({CALL, 0, 1, 3, 9, 4096, 0, 0, 9, 4096, 0, 4096, 9, 4096, 0, 8192, 0, 0}), 84, 20, 80,
       0, 3, 0},
      {"write chunk without segments", Words({CALL, 0, 1, 0, 0, 0}), 36, 20, 32, 0, 0, 0},
      {"reply chunk of two segments", Words({CALL, 0, 0, 1, 2, 5, 100, 0, 0, 5, 100, 0, 100}), 64,
       20, 24, 0, 0, 2},
      {"any non-zero discriminator is present", Words({CALL, 0, 0, 7, 1, 5, 100, 0, 0}), 48, 20, 24,
       0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> message = c.header;
    message.insert(message.end(), {0xaa, 0xbb});  // The call that follows.
    OncRdmaHeader header;
    ASSERT_EQ(OncParseRdmaHeader(message.data(), message.size(), &header), 0);
    // The length comes from walking the lists, not from the message size, so the two bytes after
    // the header stay outside it.
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.writeList, c.writeList);
    EXPECT_EQ(header.replyChunk, c.replyChunk);
    EXPECT_EQ(header.numReads, c.reads);
    EXPECT_EQ(header.writeSegments, c.writeSegments);
    EXPECT_EQ(header.replySegments, c.replySegments);
    EXPECT_EQ(header.xid, htonl(kXid));  // Kept as it stands, for the reply to echo.
    EXPECT_EQ(header.credit, 32u);
  }
}

TEST(OncRdmaHeader, ReadsSegmentsWithTheirHyperOffsets) {
  // A segment is a handle, a length and a 64-bit offset sent as two words, the high one first: 3
  // and 4 give 3 * 2^32 + 4. A read entry puts its position ahead of these, and it comes back
  // through the last argument. Indexes start at zero, so index 1 is the write segment with handle
  // 9.
  const std::vector<uint8_t> message =
      Words({CALL, 1, 12, 7, 100, 3, 4, 0,                               // read list
             1,    2, 1,  1, 0,   0, 9, 300, 0xffffffff, 0xfffffff0, 0,  // write list
             1,    1, 6,  7, 0,   8});                                   // reply chunk
  OncRdmaHeader header;
  ASSERT_EQ(OncParseRdmaHeader(message.data(), message.size(), &header), 0);
  uint32_t position = 0;
  const OncRdmaSegment read = OncReadSegment(message.data(), header, 0, &position);
  EXPECT_EQ(position, 12u);
  EXPECT_EQ(read.handle, 7u);
  EXPECT_EQ(read.length, 100u);
  EXPECT_EQ(read.offset, 3 * (uint64_t{1} << 32) + 4);
  const OncRdmaSegment write = OncWriteSegment(message.data(), header, 1);
  EXPECT_EQ(write.length, 300u);
  EXPECT_EQ(write.offset, 0xfffffffffffffff0u);
  const OncRdmaSegment reply = OncReplySegment(message.data(), header, 0);
  EXPECT_EQ(reply.handle, 6u);
  EXPECT_EQ(reply.offset, 8u);
}

TEST(OncRdmaHeader, RefusesWhatItCannotServeWithTheRightCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int code;
  };
  // The version decides before the length does: two words with version 2 give the version error,
  // while six words of version 1 are a bad header. Counts must be checked without 32-bit
  // wrap-around, since 0x10000000 segments of 16 bytes come to exactly 2^32 and would look like
  // zero bytes. A 1 where the write list should end announces a second chunk.
  const Case cases[] = {
      {"shorter than the fixed part", Words({CALL, 0, 0}), RDMA_ERR_BADHEADER},
      {"version 2", Words({kXid, 2, 32, RDMA_MSG, 0, 0, 0}), RDMA_ERR_VERS},
      {"version 2, cut short", Words({kXid, 2}), RDMA_ERR_VERS},
      {"a long call", Words({kXid, 1, 32, RDMA_NOMSG, 0, 0, 1, 1, 5, 100, 0, 0}),
       RDMA_ERR_BADHEADER},
      {"an error from a client", Words({kXid, 1, 32, RDMA_ERROR, 2, 0, 0}), RDMA_ERR_BADHEADER},
      {"read list without its end", Words({CALL, 1, 0, 7, 100, 0, 0}), RDMA_ERR_BADHEADER},
      {"read entries running on", Words({CALL, 1, 0, 7, 100, 0, 0, 1, 0, 7, 100, 0, 0}),
       RDMA_ERR_BADHEADER},
      {"a huge write count", Words({CALL, 0, 1, 0xffffffff, 0, 0, 0, 0, 0, 0}), RDMA_ERR_BADHEADER},
      {"a write count past the data", Words({CALL, 0, 1, 2, 9, 4096, 0, 0, 0, 0}),
       RDMA_ERR_BADHEADER},
      {"two write chunks", Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 1, 1, 9, 4096, 0, 4096, 0, 0}),
       RDMA_ERR_BADHEADER},
      {"write list without its end", Words({CALL, 0, 1, 1, 9, 4096, 0, 0}), RDMA_ERR_BADHEADER},
      {"no reply chunk word", Words({CALL, 0, 0}), RDMA_ERR_BADHEADER},
      {"a huge reply count", Words({CALL, 0, 0, 1, 0x10000000, 0, 0, 0, 0}), RDMA_ERR_BADHEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly what arrived: a sanitizer sees any read past it.
    std::vector<uint8_t> arrived = c.message;
    OncRdmaHeader header;
    EXPECT_EQ(OncParseRdmaHeader(arrived.data(), arrived.size(), &header), c.code);
  }
}

TEST(OncRdmaHeader, ErrorRepliesKeepTheCallsWords) {
  std::vector<uint8_t> message = Words({kXid, 2, 32, RDMA_MSG, 0, 0, 0});
  auto* msg = reinterpret_cast<rdma_msg*>(message.data());
  // The error is written over the call's own buffer: transaction id, version and credits stay, and
  // the words from the message type on are replaced. A version error adds the lowest and highest
  // version served, both 1.
  xdr_rdma_encode_error(msg, RDMA_ERR_VERS);
  EXPECT_EQ(message, Words({kXid, 2, 32, RDMA_ERROR, RDMA_ERR_VERS, 1, 1}));
  message = Words({CALL, 0, 1, 1});
  xdr_rdma_encode_error(reinterpret_cast<rdma_msg*>(message.data()), RDMA_ERR_BADHEADER);
  EXPECT_EQ(ntohl(reinterpret_cast<rdma_msg*>(message.data())->rdma_body[0]), 2u);
}

TEST(OncRdmaHeader, DumpsEveryList) {
  TraceCapture trace;
  GT().SetLevel(Module::RDMA, TraceLevel::Debug);
  const std::vector<uint8_t> message =
      Words({CALL, 0, 1, 3, 9, 4096, 0, 0, 9, 4096, 0, 4096, 9, 4096, 0, 8192, 0, 0});
  OncPrintRdmaHeader(message.data(), message.size(), "REPLY");
  const std::string text = trace.Take();
  // The id is printed in decimal, 0x01020304 being 16909060, and the offset in hex, so 8192 shows
  // as 2000. Segments are numbered from zero.
  for (const char* line :
       {"===============REPLY-Rdma Header START ===========", "rdma_xid:16909060", "rdma_vers:1",
        "rdma_credits:32", "rdma_type:0", "read chunk: zero buffers",
        "wr chunk[2]: handle:9, length:4096, offset:2000", "reply chunk: zero buffers",
        "Header size: 84", "==============REPLY-Rdma Header END ==============="}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A header cut short shows only its fixed words.
  OncPrintRdmaHeader(message.data(), 40, nullptr);
  // Forty bytes end inside the first write segment, which covers 28 to 43. The earlier dump did
  // hold the size line, so the check below relies on Take having emptied the capture.
  const std::string cut = trace.Take();
  EXPECT_NE(cut.find("(nil)-Rdma Header START"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("Header size"), std::string::npos) << cut;
}

// Where replies go for the chunks a call offers, and the header written for each, word by word.
TEST(OncRdmaReply, PlacesDataAndReplyWhereTheClientLetsThem) {
  // Differs from the 32 that the calls ask for, so a reply that merely echoed their count would be
  // caught.
  const uint32_t credits = 128;
  struct Case {
    const char* name;
    std::vector<uint8_t> call;
    // Data fills the write segments in order: 6000 bytes become 4096 and 1904, and the unused
    // third segment is left out of the reply's header. XDR pads data to four bytes, and only such
    // padding may be dropped: 4100 goes into 4097 because 4097 rounds up to 4100, but 4098 into
    // 4096 would lose real bytes. An inline reply shares 4096 bytes with its header, so 4068 + 28
    // just fits and 4069 does not.
    size_t replyHeaderLen, dataLen;
    int error;
    std::vector<uint32_t> dataLengths, replyLengths;
    std::vector<uint8_t> written;  // The header, when the reply goes.
  };
  // Without data to place, an offered reply chunk is taken even by 1500 bytes that would fit
  // inline, and 1025 bytes fail against a chunk of 1024. Beside data in a write chunk, a 200-byte
  // reply stays inline and the reply chunk is marked absent, while 5000 bytes need the chunk and
  // turn the type to RDMA_NOMSG.
  const Case cases[] = {
      {"data into two of three segments",
       Words({CALL, 0, 1, 3, 9, 4096, 0, 0, 9, 4096, 0, 4096, 9, 4096, 0, 8192, 0, 0}),
       100,
       6000,
       0,
       {4096, 1904},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 1, 2, 9, 4096, 0, 0, 9, 1904, 0, 4096, 0, 0})},
      {"the reply into a reply chunk",
       Words({CALL, 0, 0, 1, 2, 5, 1024, 0, 0, 5, 1024, 1, 0}),
       1500,
       0,
       0,
       {},
       {1024, 476},
       Words({kXid, 1, credits, RDMA_NOMSG, 0, 0, 1, 2, 5, 1024, 0, 0, 5, 476, 1, 0})},
      {"no data leaves the write chunk unused",
       Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 0, 0}),
       100,
       0,
       0,
       {},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 0, 0})},
      {"a write chunk without segments is absent",
       Words({CALL, 0, 1, 0, 0, 0}),
       100,
       200,
       0,
       {},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 0, 0})},
      {"only the round-up stays out",
       Words({CALL, 0, 1, 1, 9, 4097, 0, 0, 0, 0}),
       100,
       4100,
       0,
       {4097},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 1, 1, 9, 4097, 0, 0, 0, 0})},
      {"data past the write chunk",
       Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 0, 0}),
       100,
       4104,
       EMSGSIZE,
       {},
       {},
       {}},
      {"data past the chunk by less than a word, not round-up",
       Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 0, 0}),
       100,
       4098,
       EMSGSIZE,
       {},
       {},
       {}},
      {"an inline reply past the limit", Words({CALL, 0, 0, 0}), 4069, 0, EMSGSIZE, {}, {}, {}},
      {"an inline reply at the limit",
       Words({CALL, 0, 0, 0}),
       4068,
       0,
       0,
       {},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 0, 0})},
      {"a reply past its reply chunk",
       Words({CALL, 0, 0, 1, 1, 5, 1024, 0, 0}),
       1025,
       0,
       EMSGSIZE,
       {},
       {},
       {}},
      {"data in the write chunk, the reply header inline",
       Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 0, 1, 1, 5, 8192, 0, 0}),
       200,
       3000,
       0,
       {3000},
       {},
       Words({kXid, 1, credits, RDMA_MSG, 0, 1, 1, 9, 3000, 0, 0, 0, 0})},
      {"data in the write chunk, the reply header in the reply chunk",
       Words({CALL, 0, 1, 1, 9, 4096, 0, 0, 0, 1, 1, 5, 8192, 0, 0}),
       5000,
       3000,
       0,
       {3000},
       {5000},
       Words({kXid, 1, credits, RDMA_NOMSG, 0, 1, 1, 9, 3000, 0, 0, 0, 1, 1, 5, 5000, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OncRdmaHeader header;
    ASSERT_EQ(OncParseRdmaHeader(c.call.data(), c.call.size(), &header), 0);
    const OncReplyPlacement placement =
        OncPlaceRdmaReply(c.call.data(), header, c.replyHeaderLen, c.dataLen);
    EXPECT_EQ(placement.error, c.error);
    if (c.error != 0) continue;
    std::vector<uint32_t> dataLengths, replyLengths;
    // Only lengths are compared here; handles and offsets are checked through the written header,
    // which repeats each segment used.
    for (const OncRdmaSegment& s : placement.dataWrites) dataLengths.push_back(s.length);
    for (const OncRdmaSegment& s : placement.replyWrites) replyLengths.push_back(s.length);
    EXPECT_EQ(dataLengths, c.dataLengths);
    EXPECT_EQ(replyLengths, c.replyLengths);
    // The fill shows up any byte that the writer skips, as none of the expected headers holds
    // 0xee. The eight spare bytes are cut off again before the comparison.
    std::vector<uint8_t> written(placement.headerLength + 8, 0xee);
    EXPECT_EQ(OncWriteReplyHeader(placement, header, credits, written.data()),
              placement.headerLength);
    written.resize(placement.headerLength);
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace
}  // namespace vekt::fs
