// The blocks after get, multi-tablet get and scan replies of a table server (table/data
// `ReplyBlock`). A reply is either taken as it comes, or made as a server makes one (rows read or
// not, families of any length, sealed or in the clear) and then perhaps damaged: its lengths,
// offsets, response count, key or bytes changed. Whatever arrives, the bytes announced all find
// room; a block that is handed out is exactly as long as its reply says and every row read lies
// inside it; a reply left whole hands out exactly the bytes sent.

#include <cstring>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/iov_array.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "security/payload_cipher.h"
#include "table/data/block_layouts.h"
#include "table/data/reply_block.h"
#include "table/data/scan_reply.h"

using namespace vekt::fs;

namespace {

enum class Kind { kGet, kMultiGet, kScan };

// One reply as the block meets it. `kind` says which message counts; the others stay empty.
// `plain` holds the rows before sealing and `wire` the bytes sent. `whole` is set by MakeReply
// alone and cleared by Damage, so for a parsed reply it stays false and the contents of the block
// are not compared.
struct Reply {
  Kind kind = Kind::kGet;
  GetResponse get;
  MultiTabletGetResponse multiGet;
  // How many gets count as asked. It goes to the layout beside the message and may disagree with
  // the number of responses.
  int numRequests = 0;
  ScanResponse scan;
  std::string plain;
  std::string wire;
  bool whole = false;
};

// The allocator handed to ReplyBlock and Open. The memory belongs to the arena, so nothing here
// frees it, and it lasts through both rounds of the main loop.
uint8_t* FromArena(void* arena, size_t bytes) {
  return reinterpret_cast<uint8_t*>(static_cast<Arena*>(arena)->Allocate(bytes));
}

// With the rows in an index of their own, as the scan's reader leaves them; the layout reads only
// the key of the message.
BlockLayout ScanLayoutOf(const ScanResponse& reply) {
  ScanRowIndex rows;
  rows.AddRows(reply);
  return ScanBlockLayout(reply, rows);
}

// A callback for the block, which knows the reply only as `arg`. The layout is worked out from the
// message at each call, so it follows whatever Damage changed.
BlockLayout LayoutOf(const void* arg) {
  const Reply& reply = *static_cast<const Reply*>(arg);
  switch (reply.kind) {
    case Kind::kGet:
      return GetBlockLayout(reply.get);
    case Kind::kMultiGet:
      return MultiGetBlockLayout(reply.multiGet, reply.numRequests);
    case Kind::kScan:
      return ScanLayoutOf(reply.scan);
  }
  return {};
}

// Rows as a server lays them out: those read follow one another.
void MakeGetPart(FuzzedDataProvider& in, GetResponse* part, std::string* plain) {
  part->set_status(0);
  const int numRows = in.ConsumeIntegralInRange(0, 6);
  // Starts again at zero for each part, though `plain` runs on through all parts of a multi-get:
  // offsets count from the start of a row's own response.
  uint32_t offset = 0;
  for (int i = 0; i < numRows; ++i) {
    GetResponse_Row* row = part->add_rows();
    const bool read = in.ConsumeIntegralInRange(0, 3) != 0;
    row->set_row_status(read ? 0 : in.PickValueInArray({2, 19, 34, 27}));
    // Read rows lie back to back: if the first has families of 100 and 50 bytes, the next one read
    // gets offset 150. A row not read gets any 16-bit offset and adds nothing to `plain`, yet
    // still lists family lengths, which a reader must not count.
    row->set_offset(read ? offset : in.ConsumeIntegral<uint16_t>());
    const int numFamilies = in.ConsumeIntegralInRange(0, 3);
    for (int f = 0; f < numFamilies; ++f) {
      const uint32_t length = in.ConsumeIntegralInRange(0, 3000);
      row->add_values()->set_length(length);
      if (read) {
        std::string bytes = in.ConsumeBytesAsString(length);
        // The input may run out before `length` bytes; the padding keeps `plain` in step with the
        // lengths in the message.
        bytes.resize(length, 'r');
        *plain += bytes;
        offset += length;
      }
    }
  }
}

// A row drawn from the get reply, or from one drawn response of a multi-get; null when there is
// none. A scan leaves `get` empty, so it yields null too.
GetResponse_Row* SomeRow(FuzzedDataProvider& in, Reply& reply) {
  GetResponse* part = &reply.get;
  if (reply.kind == Kind::kMultiGet) {
    if (reply.multiGet.responses_size() == 0) return nullptr;
    part = reply.multiGet.mutable_responses(
        in.ConsumeIntegralInRange(0, reply.multiGet.responses_size() - 1));
  }
  if (part->rows_size() == 0) return nullptr;
  return part->mutable_rows(in.ConsumeIntegralInRange(0, part->rows_size() - 1));
}

// Draws 5 to 7 change nothing, and a draw that finds nothing to change leaves `whole` set. Once a
// value is set anew `whole` is cleared, even if the new value happens to equal the old: that only
// gives up the stricter checks.
void Damage(FuzzedDataProvider& in, Reply& reply) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      if (!reply.wire.empty()) {
        // XOR with 1 to 255 is sure to alter the byte; zero would leave it as it was.
        reply.wire[in.ConsumeIntegralInRange<size_t>(0, reply.wire.size() - 1)] ^=
            static_cast<char>(in.ConsumeIntegralInRange(1, 255));
        reply.whole = false;
      }
      break;
    case 1:
      reply.wire.resize(in.ConsumeIntegralInRange<size_t>(0, reply.wire.size() + 100), 'x');
      reply.whole = false;
      break;
    case 2:
      if (reply.kind == Kind::kScan) {
        if (reply.scan.rows_size() > 0) {
          reply.scan.mutable_rows(0)->set_keylength(in.ConsumeIntegral<uint32_t>());
          reply.whole = false;
        }
      } else if (GetResponse_Row* row = SomeRow(in, reply); row && row->values_size() > 0) {
        row->mutable_values(0)->set_length(in.ConsumeIntegral<uint32_t>());
        reply.whole = false;
      }
      break;
    case 3:
      if (GetResponse_Row* row = SomeRow(in, reply)) {
        row->set_offset(in.ConsumeIntegral<uint32_t>());
        reply.whole = false;
      }
      break;
    case 4:
      if (reply.kind == Kind::kMultiGet) {
        reply.numRequests = in.ConsumeIntegralInRange(0, 8);
        reply.whole = false;
      }
      break;
    default:
      break;
  }
}

Reply MakeReply(FuzzedDataProvider& in, Kind kind) {
  Reply reply;
  reply.kind = kind;
  Key* key = nullptr;
  const bool sealed = in.ConsumeIntegralInRange(0, 2) == 0;
  switch (kind) {
    case Kind::kGet:
      MakeGetPart(in, &reply.get, &reply.plain);
      if (sealed) key = reply.get.mutable_getkey();
      break;
    case Kind::kMultiGet:
      reply.numRequests = in.ConsumeIntegralInRange(0, 5);
      for (int i = 0; i < reply.numRequests; ++i) {
        MakeGetPart(in, reply.multiGet.add_responses(), &reply.plain);
      }
      if (sealed) key = reply.multiGet.mutable_multitabletgetkey();
      break;
    case Kind::kScan:
      for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
        ScanRow* row = reply.scan.add_rows();
        row->set_keylength(in.ConsumeIntegralInRange(0, 40));
        for (int f = in.ConsumeIntegralInRange(0, 3); f > 0; --f) {
          row->add_values()->set_length(in.ConsumeIntegralInRange(0, 3000));
        }
      }
      reply.plain.assign(ScanLayoutOf(reply.scan).plainLength, 's');
      if (sealed) key = reply.scan.mutable_scankey();
      break;
  }
  if (key != nullptr) {
    key->set_key(std::string(32, 'k'));
    reply.wire.resize(PayloadCipher::GetEncryptedSize(static_cast<int>(reply.plain.size())));
    FUZZ_CHECK(PayloadCipher::Encrypt(key, reinterpret_cast<const uint8_t*>(reply.plain.data()),
                                      static_cast<int>(reply.plain.size()),
                                      reinterpret_cast<uint8_t*>(reply.wire.data()),
                                      static_cast<int>(reply.wire.size()), nullptr) == 0);
  } else {
    reply.wire = reply.plain;
  }
  // Has to come before Damage, which clears the flag when it changes something.
  reply.whole = true;
  Damage(in, reply);
  return reply;
}

// Takes the message from up to 65535 bytes of input and the rest as `wire`. Partial parsing lets
// through messages that lack required fields. `plain` stays empty, as there is no telling what the
// rows should hold.
bool ParseReply(FuzzedDataProvider& in, Kind kind, Reply* reply) {
  reply->kind = kind;
  const std::string message = in.ConsumeBytesAsString(in.ConsumeIntegral<uint16_t>());
  reply->numRequests = in.ConsumeIntegralInRange(0, 8);
  bool parsed = false;
  switch (kind) {
    case Kind::kGet:
      parsed = reply->get.ParsePartialFromString(message);
      break;
    case Kind::kMultiGet:
      parsed = reply->multiGet.ParsePartialFromString(message);
      break;
    case Kind::kScan:
      parsed = reply->scan.ParsePartialFromString(message);
      break;
  }
  reply->wire = in.ConsumeRemainingBytesAsString();
  return parsed;
}

// Skips rows whose status is not 0: their offsets and lengths stand for no bytes in the block.
void CheckRowsInside(const GetResponse& part, uint64_t length) {
  for (const GetResponse_Row& row : part.rows()) {
    if (row.row_status() == 0) FUZZ_CHECK(row.offset() + RowLength(row) <= length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Kind kind = in.PickValueInArray({Kind::kGet, Kind::kMultiGet, Kind::kScan});
  Reply reply;
  if (in.ConsumeBool()) {
    if (!ParseReply(in, kind, &reply)) return 0;
  } else {
    reply = MakeReply(in, kind);
  }

  Arena arena;
  ReplyBlock block(LayoutOf, &reply, FromArena, &arena);
  // A server may announce more than it sends; the RPC layer then fails the read, which is no
  // concern of the block's. Announcing more than a few megabytes only slows the run.
  const uint32_t pending = in.ConsumeBool() ? static_cast<uint32_t>(reply.wire.size())
                                            : in.ConsumeIntegralInRange<uint32_t>(0, 4 << 20);
  // The same block takes the same reply twice, so anything that Reset left behind can show in the
  // second round's checks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    block.Reset();
    int niovs = 0;
    iovec* iovs = nullptr;
    // With nothing announced, a get still has its one call. The other kinds have none, so `niovs`
    // stays 0 and the copying below does nothing.
    if (pending != 0 || kind == Kind::kGet) {
      ReplyBlock::SetupIovCB(&block, static_cast<int>(pending), false, &niovs, &iovs);
    }
    uint64_t room = 0;
    size_t placed = 0;
    // Copies no more than was announced and no more than there is: with 5000 pending and 3000
    // bytes in `wire`, 3000 are placed and the rest of the room stays as the block gave it.
    const size_t sent = std::min<size_t>(pending, reply.wire.size());
    for (int i = 0; i < niovs; ++i) {
      room += iovs[i].iov_len;
      const size_t part = std::min(iovs[i].iov_len, sent - placed);
      std::memcpy(iovs[i].iov_base, reply.wire.data() + placed, part);
      placed += part;
    }
    FUZZ_CHECK(room >= pending);
    // A get's block is called once more with nothing pending. The call is given `niovs` and `iovs`
    // to write anew, so it must follow the copying.
    if (kind == Kind::kGet && pending != 0) {
      ReplyBlock::SetupIovCB(&block, 0, false, &niovs, &iovs);
    }

    const BlockLayout layout = LayoutOf(&reply);
    std::span<const uint8_t> plain;
    // Open runs only on a block that Check accepted. A refusal by either is a fair outcome, save
    // for a whole reply announced at its true length.
    const bool delivered = block.Check() == 0 && block.Open("fuzz", &plain, FromArena, &arena) == 0;
    if (reply.whole && pending == reply.wire.size()) FUZZ_CHECK(delivered);
    if (!delivered) continue;
    FUZZ_CHECK(plain.size() == layout.plainLength);
    // Applies whatever was announced: a whole reply with a wrong `pending` must be refused or
    // still give these very bytes.
    if (reply.whole) {
      FUZZ_CHECK(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()) ==
                 reply.plain);
    }
    if (kind == Kind::kGet) CheckRowsInside(reply.get, plain.size());
    if (kind == Kind::kMultiGet) {
      // With the check on `cut.niovs()` below, this keeps `responses(i)` in the loop within the
      // message.
      FUZZ_CHECK(reply.multiGet.responses_size() == reply.numRequests);
      std::vector<uint64_t> parts;
      MultiGetBlockLayout(reply.multiGet, reply.numRequests, &parts);
      IovArray cut;
      CutMultiGetBlock(plain, parts, &cut);
      FUZZ_CHECK(cut.niovs() == reply.numRequests);
      for (int i = 0; i < cut.niovs(); ++i) {
        const iovec& entry = *cut.iov(i);
        const auto* base = static_cast<const uint8_t*>(entry.iov_base);
        FUZZ_CHECK(entry.iov_len == 0 ||
                   (base >= plain.data() && base + entry.iov_len <= plain.data() + plain.size()));
        CheckRowsInside(reply.multiGet.responses(i), entry.iov_len);
      }
    }
  }
  return 0;
}
