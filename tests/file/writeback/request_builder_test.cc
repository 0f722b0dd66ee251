#include "file/writeback/request_builder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tests/file/data/data_fixture.h"
#include "tests/support/failing_allocations/failing_allocations.h"

namespace vekt::fs {
namespace {

uint32_t Xor(std::string_view bytes, uint64_t offset) {
  uint32_t sum = 0;
  for (const uint8_t byte : bytes) sum ^= uint32_t{byte} << (offset++ % 4 * 8);
  return sum;
}

std::string Expand(uint32_t type, std::string_view packed) {
  std::string block(BlockSize, '\0');
  if (type == FCT_LZ4) {
    EXPECT_EQ(LZ4_decompress_safe(packed.data(), block.data(), packed.size(), BlockSize),
              BlockSize);
    return block;
  }
  uLongf length = BlockSize;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(block.data()), &length,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  return block;
}

// Decodes requests by other means than the library's own.
class RequestBuilderTest : public testing::Test {
 protected:
  RequestBuilderTest() { EXPECT_EQ(shmem().Init(12, 0, 0), 0); }

  void Add(std::string_view bytes) {
    const std::vector<iovec> iov = CutAtRandom(bytes, random);
    piece.data = IovCursor(iov);
    for (piece.lenLeft = bytes.size(); piece.lenLeft > 0;) {
      if (open_ && builder_->FlushRequired(piece)) Send();
      if (!std::exchange(open_, true)) builder_->Start(piece);
      if (builder_->AddClusters(piece) || piece.direct) Send();
    }
  }

  void Send() {
    if (!std::exchange(open_, false)) return;
    builder_->Close();
    WriteFileRequest request;
    const bool shared = builder_->Describe(&request);
    // Each request begins where the one before it ended, in the chunk and in the file.
    EXPECT_EQ(request.offset(), start_ + decoded.size());
    EXPECT_EQ(builder_->startPos(), request.offset());
    EXPECT_EQ(builder_->limitPos(), request.offset() + request.count());
    std::string wire;
    for (const iovec& entry : builder_->sendIov()) {
      wire.append(static_cast<char*>(entry.iov_base), entry.iov_len);
    }
    EXPECT_LE(builder_->sendIov().size(), 64);
    EXPECT_LE(wire.size(), 128 * KiB);
    EXPECT_LE(request.count(), 512 * KiB);

    uint64_t offset = request.offset();
    for (const WriteRequestBlockInfo& info : request.blockinfo()) {
      const std::string block = wire.substr(0, info.length());
      wire.erase(0, info.length());
      EXPECT_EQ(info.crc(), Xor(block, offset));
      EXPECT_TRUE(offset == request.offset() || offset % BlockSize == 0);
      std::string inSegment;
      for (const ShmIovec& place : info.shmiov()) {
        inSegment.append(reinterpret_cast<char*>(shmem().GetShmBase()) + place.base(), place.len());
      }
      EXPECT_TRUE(SameBytes(inSegment, shared ? block : ""));
      kinds += info.iscompressed() ? 'C' : info.compressfailed() ? 'F' : 'p';
      const std::string plain =
          info.iscompressed() ? Expand(request.compressortype(), block) : block;
      decoded += plain;
      offset += plain.size();
    }
    EXPECT_EQ(offset - request.offset(), request.count());
    EXPECT_EQ(wire, "");
    builder_->Reset(/*releaseShmPages=*/true);
  }

  // A builder that has not been used yet, and so still allocates as it grows.
  void Renew() { builder_.emplace(); }
  void Close() { builder_->Close(); }

  // One add of `bytes`, of which the allocation after `spared` more fails; whether it did. One
  // that failed leaves the request and the piece as they were.
  bool AddRunningOutOfMemory(std::string_view bytes, size_t spared) {
    const iovec whole = {const_cast<char*>(bytes.data()), bytes.size()};
    piece.data = IovCursor(std::span(&whole, 1));
    piece.lenLeft = bytes.size();
    const WritePiece before = piece;
    const uint64_t limit = builder_->limitPos();
    const size_t wire = builder_->wirelen();
    FailAllocationAfter(spared);
    try {
      (void)builder_->AddClusters(piece);
    } catch (const std::bad_alloc&) {
    }
    if (!StopFailingAllocations()) return false;
    EXPECT_EQ(builder_->limitPos(), limit);
    EXPECT_EQ(builder_->wirelen(), wire);
    EXPECT_EQ(piece.lenLeft, before.lenLeft);
    EXPECT_EQ(piece.offsetInPrimary, before.offsetInPrimary);
    EXPECT_EQ(piece.clusterOff, before.clusterOff);
    EXPECT_EQ(piece.data.rest().size(), before.data.rest().size());
    EXPECT_TRUE(piece.data.atEntryStart());
    return true;
  }

  void Restart(uint64_t offset) {
    piece.offsetInPrimary = piece.clusterOff = start_ = offset;
    kinds = decoded = "";
  }

  std::mt19937_64 random{1};
  WritePiece piece = {
      .data = {}, .compressorType = FCT_LZ4, .canCompress = true, .usePrebuf = true};
  std::string kinds;  // Of the blocks sent: compressed, failed to compress, or plain.
  std::string decoded;

 private:
  std::optional<RequestBuilder> builder_{std::in_place};
  bool open_ = false;
  uint64_t start_ = 0;
};

TEST_F(RequestBuilderTest, CompressesOnlyWholeBlocksBeyondTheFirstCluster) {
  const std::string text = MixedBytes(4 * BlockSize, 1, /*noise=*/0);
  const std::string noise = MixedBytes(BlockSize, 1, /*noise=*/1);
  const struct {
    uint64_t offset;
    std::vector<std::string> writes;
    const char* kinds;
  } kCases[] = {
      {48 * KiB, {text}, "ppCC"},
      {70000, {text}, "pCCCp"},
      {64 * KiB, {noise + text.substr(BlockSize)}, "FFFF"},
      {64 * KiB, {text.substr(2 * BlockSize), text.substr(2 * BlockSize) + noise}, "CCFFF"},
      {64 * KiB, {text.substr(0, 100), text.substr(100, BlockSize - 100)}, "p"},
      {64 * KiB, {text.substr(0, BlockSize)}, "p"},
  };
  for (const auto& c : kCases) {
    Restart(c.offset);
    for (const std::string& write : c.writes) Add(write);
    Send();
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST_F(RequestBuilderTest, RequestsDecodeToWhatWasWrittenAndKeepTheirLimits) {
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    piece.compressorType = round % 8 == 0 ? FCT_ZLIB : FCT_LZ4;
    piece.direct = round % 6 == 5;
    piece.usePrebuf = round % 3 != 2;
    Restart(random() % MiB);
    const std::string contents = MixedBytes(700 * KiB, round, round % 4 * 0.1);
    for (std::string_view rest = contents; !rest.empty();) {
      const std::string_view write = rest.substr(0, 1 + random() % (1 << random() % 21));
      Add(write);
      rest.remove_prefix(write.size());
    }
    Send();
    ASSERT_TRUE(SameBytes(decoded, contents));
  }
  EXPECT_EQ(shmem().GetNumAvailPages(), 12);
  EXPECT_EQ(regularPages().PagesInUse(), 0);
}

// An add that runs out of memory at any of its allocations takes nothing of the piece: the same
// bytes added again afterwards decode to what was written, after the open block they complete.
TEST_F(RequestBuilderTest, AnAddThatRunsOutOfMemoryTakesNothing) {
  const std::string head = MixedBytes(3 * KiB, 1, /*noise=*/0);
  const std::string rest = MixedBytes(200 * KiB, 2, /*noise=*/0.1);
  int failures = 0;
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    Renew();
    Restart(64 * KiB + 100);
    Add(head);  // Open in its block.
    if (!AddRunningOutOfMemory(rest, spared)) break;
    ++failures;
    Add(rest);
    Send();
    ASSERT_TRUE(SameBytes(decoded, head + rest));
  }
  Send();
  EXPECT_GT(failures, 2);
}

// Closing needs no memory, with the last block still in the prebuffer of a builder that has
// never grown: a buffer that holds written data can always be submitted.
TEST_F(RequestBuilderTest, ClosingNeedsNoMemory) {
  const std::string bytes = MixedBytes(3000, 1, /*noise=*/0);
  Renew();
  Restart(0);
  Add(bytes);
  FailAllocationAfter(0);
  Close();
  EXPECT_FALSE(StopFailingAllocations());
  Send();
  EXPECT_TRUE(SameBytes(decoded, bytes));
}

}  // namespace
}  // namespace vekt::fs
