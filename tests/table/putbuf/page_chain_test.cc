// The pages of a request's row block, the row checksum over them, and the sizes that decide when a
// buffer is full and which buffer the memory limit takes.
#include "table/putbuf/page_chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cluster/settings/settings.h"
#include "table/putbuf/put_buffer.h"
#include "table/putbuf/table_puts.h"
#include "tests/minicluster/table_client.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

TEST(PageChain, SizesInEightKiBPagesThatGrowOnlyPastTwoToTheTwentiethPage) {
  const struct {
    uint64_t bytes;
    uint32_t pages, pageSize;
  } kCases[] = {
      {0, 0, 8192},
      {1, 1, 8192},
      {8192, 1, 8192},
      {8193, 2, 8192},
      {(uint64_t{1} << 20) * 8192 - 8192, (1u << 20) - 1, 8192},
      {(uint64_t{1} << 20) * 8192, 1u << 19, 16384},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const PageChain::Sizing sizing = PageChain::SizeFor(c.bytes);
    EXPECT_EQ(sizing.pages, c.pages);
    EXPECT_EQ(sizing.pageSize, c.pageSize);
  }
}

TEST(PageChain, AppendsAcrossPagesAndRefusesToWritePastThem) {
  PageChain pages;
  pages.AllocSpace(3 * 8192);
  const std::string first = Pattern(8000);
  const std::string row = Pattern(10'000);
  ASSERT_EQ(pages.AddBytes(first.data(), first.size()), 0);
  const PageChain::Position start = pages.position();
  ASSERT_EQ(pages.AddBytes(row.data(), row.size()), 0);
  // 192 bytes in the first page, a whole second one, 1616 in the third.
  EXPECT_EQ(pages.position().iov, 2);
  EXPECT_EQ(pages.position().off, 1616u);
  EXPECT_EQ(pages.Checksum(start, pages.position()), TableClient::Checksum(row));
  EXPECT_EQ(pages.Checksum({0, 0}, pages.position()), TableClient::Checksum(first + row));

  const std::string rest = Pattern(8192 - 1616 + 1);
  EXPECT_EQ(pages.AddBytes(rest.data(), rest.size()), E2BIG);
  EXPECT_TRUE(pages.overflowed());
  EXPECT_EQ(pages.bytesCopied(), 18'000u);
  pages.Cut();
  ASSERT_EQ(pages.nsiov(), 3);
  EXPECT_EQ(pages.iovs()[2].iov_len, 1616u);
}

TEST(PageChain, ARowEndingAtAPageEndKeepsThatPageWhole) {
  PageChain pages;
  pages.AllocSpace(4 * 8192);
  const std::string rows = Pattern(3 * 8192);
  ASSERT_EQ(pages.AddBytes(rows.data(), rows.size()), 0);
  EXPECT_EQ(pages.position().iov, 2);
  EXPECT_EQ(pages.position().off, 8192u);
  pages.Cut();
  ASSERT_EQ(pages.nsiov(), 3);
  EXPECT_EQ(pages.iovs()[2].iov_len, 8192u);
  // The next byte would have opened the page that Cut gave back.
  PageChain more;
  more.AllocSpace(8193);
  ASSERT_EQ(more.AddBytes(rows.data(), 8192), 0);
  ASSERT_EQ(more.AddBytes(rows.data(), 1), 0);
  EXPECT_EQ(more.position().iov, 1);
  EXPECT_EQ(more.position().off, 1u);
}

// The row encoder hands over pieces of a few bytes each: every short length lands exactly where
// it belongs, writes nothing past itself, and runs into the next page when it meets a page end.
TEST(PageChain, CopiesShortPiecesExactlyAndOnlyWhereTheyGo) {
  PageChain pages;
  pages.AllocSpace(2 * 8192);
  ASSERT_EQ(pages.nsiov(), 2);
  for (const iovec& page : pages.iovs()) memset(page.iov_base, 0xEE, page.iov_len);
  std::string expected;
  for (int round = 0; pages.bytesCopied() + 40 < 2 * 8192; ++round) {
    for (size_t len = 1; len <= 20; ++len) {
      std::string piece = Pattern(len + round);
      piece.erase(0, round);
      const PageChain::Position at = pages.position();
      ASSERT_EQ(pages.AddBytes(piece.data(), piece.size()), 0);
      expected += piece;
      const iovec& page = pages.iovs()[at.iov];
      const uint64_t after = at.off + len;
      if (after < page.iov_len) {
        ASSERT_EQ(static_cast<uint8_t*>(page.iov_base)[after], 0xEE)
            << "round " << round << ", length " << len;
      }
    }
  }
  pages.Cut();
  std::string read;
  for (const iovec& page : pages.iovs())
    read.append(static_cast<char*>(page.iov_base), page.iov_len);
  EXPECT_EQ(read, expected);
}

// One chain used for a block of one page, then of three, then of one again, as a flusher's is:
// each time its pages hold what was written, and nothing is left of the block before.
TEST(PageChain, GivesEachBlockItsOwnPagesWhenUsedAgain) {
  PageChain pages;
  for (const size_t size : {100, 3 * 8192 - 5, 8192}) {
    SCOPED_TRACE(size);
    pages.AllocSpace(size);
    const std::string bytes = Pattern(size);
    ASSERT_EQ(pages.AddBytes(bytes.data(), bytes.size()), 0);
    pages.Cut();
    std::string read;
    for (const iovec& page : pages.iovs())
      read.append(static_cast<char*>(page.iov_base), page.iov_len);
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(pages.nsiov(), static_cast<int>((size + 8191) / 8192));
    pages.Reset();
    EXPECT_TRUE(pages.iovs().empty());
  }
}

TEST(RowChecksum, IsTheXorOfLittleEndianWords) {
  const std::string row = "\x01\x02\x03\x04\x05";
  const iovec iov = {const_cast<char*>(row.data()), row.size()};
  EXPECT_EQ(ComputeCRC(0, 0, 0, 5, &iov, 1), 0x04030204u);
  // The same bytes cut anywhere.
  const std::string a = row.substr(0, 3), b = row.substr(3);
  const iovec two[] = {{const_cast<char*>(a.data()), a.size()},
                       {const_cast<char*>(b.data()), b.size()}};
  EXPECT_EQ(ComputeCRC(0, 0, 1, 2, two, 2), 0x04030204u);
  EXPECT_EQ(ComputeCRC(0, 1, 1, 1, two, 2), TableClient::Checksum(row.substr(1, 3)));
}

TEST(SizeBuckets, AreEightKiBBandsWithOneForLargeBuffers) {
  const struct {
    uint64_t bytes;
    int bucket;
  } kCases[] = {{0, 0},       {8191, 0},    {8192, 1},    {131071, 15},
                {131072, 16}, {139263, 16}, {139264, 16}, {uint64_t{1} << 40, 16}};
  for (const auto& c : kCases) EXPECT_EQ(TablePuts::BucketOf(c.bytes), c.bucket) << c.bytes;
}

// A buffer holding rows of these sizes, with the default target of 128 KiB.
struct Filled {
  explicit Filled(std::initializer_list<uint64_t> sizes)
      : pbuf(DbClntPutBuffer::AllocatePutBuffer()) {
    for (const uint64_t size : sizes) {
      rows.push_back(std::make_unique<TestPut>("k", "v"));
      pbuf->AddRow(rows.back().get(), size);
    }
  }
  ~Filled() { pbuf->Free(nullptr); }

  std::vector<std::unique_ptr<TestPut>> rows;  // The buffer only points at them.
  DbClntPutBuffer* pbuf;
};

TEST(ShouldFlush, TakesRowsUpToTheTargetAndOneLargeRow) {
  ASSERT_EQ(g_settings.targetPutBufferSize, 131072u);
  const struct {
    std::initializer_list<uint64_t> held;
    uint64_t next;
    bool flush;
  } kCases[] = {
      {{100'000}, 40'000, true},           {{100'000}, 31'072, false}, {{100'000}, 31'073, true},
      {{100'000}, 200'000, false},          // A large row joins small ones...
      {{100'000, 200'000}, 200'000, true},  // ...but only one.
      {{}, 8'589'926'400, false},           // 2^20 - 1 pages.
      {{}, 8'589'926'401, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.next);
    Filled buffer(c.held);
    EXPECT_EQ(buffer.pbuf->shouldFlush(c.next), c.flush);
  }
}

}  // namespace
}  // namespace vekt::fs
