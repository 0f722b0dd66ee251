// Blocks after get, multi-tablet get and scan replies, as a peer may send them. The RPC layer is
// played as it behaves: the set-up callback is asked for room for the bytes pending, the bytes go
// there, and a get's callback is asked again with 0 pending.
#include "table/data/reply_block.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "proto/dbserver.pb.h"
#include "security/payload_cipher.h"
#include "table/data/block_layouts.h"
#include "table/data/scan_reply.h"

namespace vekt::fs {
namespace {

// Equal to 2^31, one more than an int can hold, so one such length overflows a signed sum and two
// of them wrap a 32-bit unsigned one back to where it was.
constexpr uint32_t kAbove31 = 0x80000000;

// Matches the allocator callback that both ReplyBlock and Open take. The memory belongs to the
// arena passed as the opaque pointer, so a result is usable only while that arena lives.
uint8_t* FromArena(void* arena, size_t bytes) {
  return reinterpret_cast<uint8_t*>(static_cast<Arena*>(arena)->Allocate(bytes));
}

// Gives the bytes as a peer would put them on the wire. The buffer gets its full sealed size
// before encryption, because Encrypt writes into the space it is handed.
std::string Sealed(const std::string& plain, const Key& key) {
  std::string wire(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())), '\0');
  EXPECT_EQ(PayloadCipher::Encrypt(&key, reinterpret_cast<const uint8_t*>(plain.data()),
                                   static_cast<int>(plain.size()),
                                   reinterpret_cast<uint8_t*>(wire.data()),
                                   static_cast<int>(wire.size()), nullptr),
            0);
  return wire;
}

// The RPC layer's part in one try: `pending` bytes announced, `wire` on the socket.
struct Delivery {
  // Stays 0 together with an empty `plain` when Check refuses, because Open is then not called. A
  // zero in `open` therefore means something only if `check` is 0 as well.
  int check = 0;
  int open = 0;
  std::string plain;
};

// Runs one try from Reset to Open and can be called repeatedly on one block. `pending` is what the
// peer announces and may differ from the size of `wire`; with nothing pending, the set-up callback
// runs only for a get.
Delivery Deliver(ReplyBlock& block, const std::string& wire, uint32_t pending, bool isGet) {
  block.Reset();
  int niovs = 0;
  iovec* iovs = nullptr;
  if (pending != 0 || isGet) {
    ReplyBlock::SetupIovCB(&block, static_cast<int>(pending), false, &niovs, &iovs);
  }
  // All that is announced finds room, so the RPC layer never fails the call with EPROTO.
  uint64_t room = 0;
  // The sum is 64 bits wide, so an announcement of 0xc0000000 bytes, which reaches the callback as
  // a negative int, is still compared with its true size.
  for (int i = 0; i < niovs; ++i) room += iovs[i].iov_len;
  EXPECT_GE(room, pending);
  size_t placed = 0;
  // Scatters the wire over the buffers in order, filling each before the next. It stops when the
  // wire runs out, so buffers announced for more bytes than were sent are left partly unwritten.
  for (int i = 0; i < niovs && placed < wire.size(); ++i) {
    const size_t part = std::min(iovs[i].iov_len, wire.size() - placed);
    std::memcpy(iovs[i].iov_base, wire.data() + placed, part);
    placed += part;
  }
  if (isGet && pending != 0) ReplyBlock::SetupIovCB(&block, 0, false, &niovs, &iovs);

  Delivery got;
  got.check = block.Check();
  if (got.check != 0) return got;
  Arena plainArena;
  std::span<const uint8_t> plain;
  // The plaintext span may point into `plainArena`, which dies with this function, so the bytes
  // are copied into the result before returning.
  got.open = block.Open("test", &plain, FromArena, &plainArena);
  if (got.open == 0) got.plain.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  return got;
}

// Appends one row whose families have the given lengths in order. The offset is where the row
// starts in the plaintext, and neither it nor the lengths are checked here, so cases can build
// rows that contradict the block.
GetResponse_Row* AddRow(GetResponse* reply, int status, uint32_t offset,
                        std::vector<uint32_t> lengths) {
  GetResponse_Row* row = reply->add_rows();
  row->set_row_status(status);
  row->set_offset(offset);
  for (const uint32_t length : lengths) row->add_values()->set_length(length);
  return row;
}

// The block keeps pointers to `reply` and `arena` beside it, so both are declared first and the
// struct must stay where it was built. The layout is computed from the reply when it is asked for,
// which lets a test fill the reply after construction.
struct GetCall {
  GetResponse reply;
  Arena arena;
  ReplyBlock block{
      [](const void* r) { return GetBlockLayout(*static_cast<const GetResponse*>(r)); }, &reply,
      FromArena, &arena};
};

// A get's block is accepted only if the lengths of the rows that were read add up to exactly the
// plaintext, and each of those rows lies inside it. Even a row without bytes must start within the
// block: offset 7 in an empty block is refused.
TEST(ReplyBlock, GetBlocksOnlyWhenTheyAreWhatTheReplySays) {
  Key key;
  key.set_key(std::string(32, 'g'));
  const std::string plain = std::string(100, 'a') + std::string(60, 'c');
  const struct Case {
    const char* name;
    void (*build)(GetResponse*);
    bool sealed;
    std::string wire;
    int64_t pending;  // -1: the wire's length.
    int check;
    std::string delivered;
  } kCases[] = {
      {"rows 0, 2 and 0 of 100, 40 and 60 bytes",
       [](GetResponse* r) {
         // The row with status 2 names 40 bytes that are not in the block, so they do not count:
         // 60 + 40 + 60 gives the 160 bytes of `plain`. Counting them would ask for 200 and refuse
         // a good reply.
         r->set_status(0);
         AddRow(r, 0, 0, {60, 40});
         AddRow(r, 2, 0, {40});
         AddRow(r, 0, 100, {60});
       },
       false, plain, -1, 0, plain},
      {"the same, sealed",
       [](GetResponse* r) {
         AddRow(r, 0, 0, {100});
         AddRow(r, 2, 0, {40});
         AddRow(r, 0, 100, {60});
       },
       true, plain, -1, 0, plain},
      {"no row was read, no bytes", [](GetResponse* r) { AddRow(r, 19, 0, {10}); }, false, "", 0, 0,
       ""},
      {"no row was read, sealed", [](GetResponse* r) { AddRow(r, 19, 0, {10}); }, true, "", 0, 0,
       ""},
      {"more bytes than the rows name", [](GetResponse* r) { AddRow(r, 0, 0, {100}); }, false,
       plain, -1, EBADMSG, ""},
      {"fewer bytes than the rows name", [](GetResponse* r) { AddRow(r, 0, 0, {200}); }, false,
       plain, -1, EBADMSG, ""},
      {"rows name bytes, none follow", [](GetResponse* r) { AddRow(r, 0, 0, {160}); }, false, "", 0,
       EBADMSG, ""},
      // Summed in 32 bits they would be 160.
      {"lengths that sum past 2^32",
       [](GetResponse* r) {
         AddRow(r, 0, 0, {kAbove31, kAbove31, 160});
       },
       false, plain, -1, EBADMSG, ""},
      // Summed into an int it would be negative.
      {"lengths that sum past 2^31",
       [](GetResponse* r) {
         AddRow(r, 0, 0, {kAbove31, 160});
       },
       false, plain, -1, EBADMSG, ""},
      {"a row that ends past the block",
       [](GetResponse* r) {
         // The lengths add up to 160, just as the block has, so the sum alone would pass. Only the
         // row's own end, 101 + 60 = 161, gives it away.
         AddRow(r, 0, 0, {100});
         AddRow(r, 0, 101, {60});
       },
       false, plain, -1, EBADMSG, ""},
      {"a row that starts far past it",
       [](GetResponse* r) {
         // In 32 bits 0xfffffff0 + 60 wraps to 44, which would look like an end inside the block.
         // The end has to be computed in a wider type, or compared by subtraction.
         AddRow(r, 0, 0, {100});
         AddRow(r, 0, 0xfffffff0, {60});
       },
       false, plain, -1, EBADMSG, ""},
      {"an empty row past an empty block", [](GetResponse* r) { AddRow(r, 0, 7, {}); }, false, "",
       0, EBADMSG, ""},
      {"more pending than the frame's int holds", [](GetResponse* r) { AddRow(r, 0, 0, {160}); },
       false, plain, 0xc0000000, EBADMSG, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GetCall call;
    c.build(&call.reply);
    if (c.sealed) *call.reply.mutable_getkey() = key;
    const std::string wire = c.sealed ? Sealed(c.wire, key) : c.wire;
    // A case's `pending` is 64 bits wide so that 0xc0000000 stays positive and is not mistaken for
    // the -1 that asks for the wire's length. That length is taken after sealing, so it covers
    // what the cipher adds.
    const uint32_t pending = c.pending < 0 ? wire.size() : static_cast<uint32_t>(c.pending);
    const Delivery got = Deliver(call.block, wire, pending, /*isGet=*/true);
    EXPECT_EQ(got.check, c.check);
    if (c.check == 0) {
      EXPECT_EQ(got.open, 0);
      EXPECT_EQ(got.plain, c.delivered);
    }
  }
}

// Covers both ways a sealed block can be bad: it fails to open under the reply's key, or it opens
// properly but to a length other than the one the rows name, such as 290 or 310 bytes for 300.
TEST(ReplyBlock, SealedBlocksThatDoNotOpenHandNothingOut) {
  Key key;
  key.set_key(std::string(32, 's'));
  const std::string plain(300, 'p');
  const struct {
    const char* name;
    std::string wire;
    uint32_t named;  // The plain length that the rows name.
  } kCases[] = {
      {"a changed byte",
       [&] {
         std::string w = Sealed(plain, key);
         w[40] ^= 1;
         return w;
       }(),
       300},
      {"another key",
       Sealed(plain,
              [] {
                Key other;
                other.set_key(std::string(32, 'o'));
                return other;
              }()),
       300},
      {"sealed from fewer bytes than the rows name", Sealed(plain.substr(0, 290), key), 300},
      {"sealed from more", Sealed(plain + "0123456789", key), 300},
      {"too short to be sealed at all", std::string(20, 'x'), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GetCall call;
    *call.reply.mutable_getkey() = key;
    AddRow(&call.reply, 0, 0, {c.named});
    const Delivery got = Deliver(call.block, c.wire, c.wire.size(), /*isGet=*/true);
    // Either step may be the one to refuse, since a wrong length can be seen before decryption but
    // a changed byte only by it. The first nonzero result is taken, and it must be EBADMSG.
    EXPECT_NE(got.check == 0 ? got.open : got.check, 0);
    EXPECT_EQ(got.check == 0 ? got.open : got.check, EBADMSG);
    EXPECT_EQ(got.plain, "");
  }
}

// The block is the same in both tries. If Reset kept the count of 10 from the first, the second
// would pass Check and hand out the earlier reply's bytes.
TEST(ReplyBlock, ATryKnowsOnlyWhatArrivedInIt) {
  GetCall call;
  AddRow(&call.reply, 0, 0, {10});
  ASSERT_EQ(Deliver(call.block, "0123456789", 10, /*isGet=*/true).check, 0);
  // The next try's reply names the same row, but no bytes follow it.
  EXPECT_EQ(Deliver(call.block, "", 0, /*isGet=*/true).check, EBADMSG);
}

// A multi-tablet layout needs the number of requests as well as the reply, so the callback's
// argument is the whole struct. As the block holds `this`, the struct must not be copied or moved.
struct MultiGetCall {
  MultiTabletGetResponse reply;
  int numRequests = 0;
  std::vector<uint64_t> parts;
  Arena arena;
  ReplyBlock block{[](const void* arg) {
                     auto* self = static_cast<const MultiGetCall*>(arg);
                     return MultiGetBlockLayout(self->reply, self->numRequests);
                   },
                   this, FromArena, &arena};
};

// The parts lie one after another in request order, and a response without bytes still takes an
// entry of 0, which keeps part i with request i. The number of responses must equal the number of
// requests.
TEST(ReplyBlock, MultiGetPartsFollowTheirRequests) {
  const struct {
    const char* name;
    int numRequests;
    std::vector<std::vector<uint32_t>> responses;  // Each: the lengths of its rows' one family.
    uint32_t offsetOfLast;
    int check;
    std::vector<uint64_t> parts;
  } kCases[] = {
      {"50, 0 and 30 bytes", 3, {{20, 30}, {}, {30}}, 0, 0, {50, 0, 30}},
      {"more responses than requests", 2, {{20, 30}, {}, {30}}, 0, EBADMSG, {}},
      {"fewer", 4, {{20, 30}, {}, {30}}, 0, EBADMSG, {}},
      {"no responses to no requests", 0, {}, 0, 0, {}},
      // Inside the block as a whole, but past its own part.
      {"a row past its own part", 3, {{20, 30}, {}, {30}}, 10, EBADMSG, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MultiGetCall call;
    call.numRequests = c.numRequests;
    std::string wire;
    for (const auto& lengths : c.responses) {
      GetResponse* part = call.reply.add_responses();
      part->set_status(0);
      // Offsets start again at 0 for each response because they count from the start of that
      // response's part, not from the start of the block.
      uint32_t offset = 0;
      for (const uint32_t length : lengths) {
        AddRow(part, 0, offset, {length});
        offset += length;
        wire += std::string(length, static_cast<char>('a' + call.reply.responses_size()));
      }
    }
    if (c.offsetOfLast != 0) {
      // The last part is 30 bytes long, and its row now covers 10 to 40. The lengths still sum to
      // 80 and 40 is within the block's 80 bytes, so only a check against the part itself can
      // refuse it.
      call.reply.mutable_responses(2)->mutable_rows(0)->set_offset(c.offsetOfLast);
    }
    const Delivery got = Deliver(call.block, wire, wire.size(), /*isGet=*/false);
    EXPECT_EQ(got.check, c.check);
    if (c.check != 0) continue;
    EXPECT_EQ(got.plain, wire);
    MultiGetBlockLayout(call.reply, call.numRequests, &call.parts);
    EXPECT_EQ(call.parts, c.parts);
  }
}

// Unlike a get's block, a scan's holds the row keys too: keys of 3, 0 and 5 bytes and three
// families of 4 make 20.
TEST(ReplyBlock, ScanBlocksCountKeysAndFamilies) {
  Key key;
  key.set_key(std::string(32, 'c'));
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    ScanResponse reply;
    for (uint32_t keyLength : {3u, 0u, 5u}) {
      ScanRow* row = reply.add_rows();
      row->set_keylength(keyLength);
      row->add_values()->set_length(4);
    }
    if (sealed) *reply.mutable_scankey() = key;
    ScanRowIndex rows;
    rows.AddRows(reply);
    // From here on the lengths exist only in the index, so the layout has to come from there.
    // ScanReplyReader leaves a reply in the same state, without rows.
    reply.clear_rows();
    const std::pair<const ScanResponse*, const ScanRowIndex*> read = {&reply, &rows};
    Arena arena;
    ReplyBlock block(
        [](const void* r) {
          const auto& [message, index] =
              *static_cast<const std::pair<const ScanResponse*, const ScanRowIndex*>*>(r);
          return ScanBlockLayout(*message, *index);
        },
        &read, FromArena, &arena);
    const std::string plain = "keyAAAAbbbbkey45cccc";
    const std::string wire = sealed ? Sealed(plain, key) : plain;
    const Delivery whole = Deliver(block, wire, wire.size(), /*isGet=*/false);
    EXPECT_EQ(whole.check, 0);
    EXPECT_EQ(whole.plain, plain);
    EXPECT_EQ(Deliver(block, wire + "x", wire.size() + 1, false).check, EBADMSG);
    // No bytes at all, though the rows name 20, is as damaged as too many.
    EXPECT_EQ(Deliver(block, "", 0, false).check, EBADMSG);
  }
}

}  // namespace
}  // namespace vekt::fs
