/*
 * Seals rows scattered over many pieces and checks the pages that result, their reuse by later
 * tries, and the refusals. Cut lays pieces over a byte buffer, SealedPayload turns them into
 * pages, and Joined flattens those so that Oracle can open them independently. The pieces only
 * point into the buffer, so buffer and list must outlive the payload. Page ownership is checked
 * through the shared count of regularPages(), read before and after.
 */
#include "table/data/sealed_payload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file/data/regular_pages.h"
#include "tests/security/bytes.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

const std::string kKey(32, 'k');

// Opens a payload with another implementation of the cipher.
class Oracle {
 public:
  // One request line brings two lines back, the plaintext and then a newly sealed payload. Both
  // must be read, or the next call would take this call's second line for its own answer.
  Bytes Open(const Bytes& payload) {
    oracle_.Write(ToHex(AsBytes(kKey)) + " 00 " + ToHex(payload) + "\n");
    const Bytes plain = FromHex(oracle_.ReadLine());
    (void)oracle_.ReadLine();  // It seals its plaintext anew, which is of no use here.
    return plain;
  }

 private:
  test::Subprocess oracle_{
      {"/usr/bin/python3", test::SourceDir() + "/tests/security/gcm_oracle.py"}};
};

Bytes Joined(std::span<const iovec> list) {
  Bytes bytes;
  for (const iovec& part : list) {
    const auto* at = static_cast<const uint8_t*>(part.iov_base);
    bytes.insert(bytes.end(), at, at + part.iov_len);
  }
  return bytes;
}

// Rows cut into pieces of `piece` bytes.
std::vector<iovec> Cut(Bytes& rows, size_t piece) {
  // The pieces point into `rows`, which must not be resized while they are in use. The last piece
  // takes the remainder: 8160 bytes in pieces of 100 give 81 full ones and one of 60.
  std::vector<iovec> list;
  for (size_t at = 0; at < rows.size(); at += piece) {
    list.push_back({&rows[at], std::min(piece, rows.size() - at)});
  }
  return list;
}

// Sealing adds 32 bytes and the result is cut at 8192 however the rows were pieced: 20000 + 32 =
// 20032 is two full pages and 3648 bytes, while 8160 rows' bytes fill one page exactly.
TEST(SealedPayload, FillsWholePagesAndOpensToTheRows) {
  Oracle oracle;
  const struct {
    size_t plain, piece;
    std::vector<size_t> pages;
  } kCases[] = {
      {8192, 8192, {8192, 32}},
      {8160, 100, {8192}},
      {1, 1, {33}},
      {20000, 7, {8192, 8192, 3648}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    Bytes rows = Counting(c.plain);
    const std::vector<iovec> list = Cut(rows, c.piece);
    SealedPayload payload(list);
    ASSERT_EQ(payload.Seal(kKey), 0);
    std::vector<size_t> lengths;
    for (const iovec& page : payload.ToSend()) lengths.push_back(page.iov_len);
    EXPECT_EQ(lengths, c.pages);
    EXPECT_EQ(payload.encryptedLength(), c.plain + 32);
    EXPECT_EQ(payload.key(), kKey);
    EXPECT_EQ(oracle.Open(Joined(payload.ToSend())), rows);
  }
}

TEST(SealedPayload, SealsOnceAndEveryTrySendsTheSameBytes) {
  Bytes rows = Counting(9000);
  const std::vector<iovec> list = Cut(rows, 1000);
  SealedPayload payload(list);
  EXPECT_FALSE(payload.sealed());
  // Before sealing, the payload hands out the caller's own list, not a copy of it.
  EXPECT_EQ(payload.ToSend().data(), list.data());

  ASSERT_EQ(payload.Seal(kKey), 0);
  const Bytes first = Joined(payload.ToSend());
  // A later try is bound to another server, whose session key differs.
  ASSERT_EQ(payload.Seal(std::string(32, 'o')), 0);
  EXPECT_EQ(Joined(payload.ToSend()), first);
  EXPECT_EQ(payload.key(), kKey);
}

// Without plaintext the cipher's 32 bytes are left out as well, so the length is 0 and not 32. The
// payload still counts as sealed.
TEST(SealedPayload, RowsWithoutBytesSendNothingButKeepTheKey) {
  SealedPayload payload({});
  ASSERT_EQ(payload.Seal(kKey), 0);
  EXPECT_TRUE(payload.sealed());
  EXPECT_TRUE(payload.ToSend().empty());
  EXPECT_EQ(payload.encryptedLength(), 0u);
  EXPECT_EQ(payload.key(), kKey);
}

TEST(SealedPayload, RefusesBeforeTakingAPage) {
  // The rows are never read: each piece names the same few bytes.
  Bytes bytes(16);
  const iovec big = {bytes.data(), size_t{1} << 27};
  // Sums are built from pieces of 2^27 bytes and a tail: two and 1 byte give 2^28 + 1, and 32 with
  // 16 bytes give 2^32 + 16. Only 16 bytes really exist, so the refusal must come before any row
  // is read.
  const auto many = [&](size_t count, size_t tail) {
    std::vector<iovec> rows(count, big);
    rows.push_back({bytes.data(), tail});
    return rows;
  };
  const struct {
    const char* name;
    std::vector<iovec> rows;
    std::string key;
    int err;
  } kCases[] = {
      {"empty key", {{bytes.data(), 16}}, "", EINVAL},
      {"one byte above the cipher's limit", many(2, 1), kKey, E2BIG},
      {"a sum above 2^31", many(17, 0), kKey, E2BIG},
      // A 32-bit sum would see 16 bytes.
      {"a sum that wraps at 2^32", many(32, 16), kKey, E2BIG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t pagesBefore = regularPages().PagesInUse();
    SealedPayload payload(c.rows);
    EXPECT_EQ(payload.Seal(c.key), c.err);
    // The first refusal is kept: after the empty key, even a good key gets EINVAL.
    EXPECT_EQ(payload.Seal(kKey), c.err);  // Nor does a later try send anything.
    EXPECT_FALSE(payload.sealed());
    EXPECT_EQ(regularPages().PagesInUse(), pagesBefore);
  }
}

TEST(SealedPayload, GivesItsPagesBack) {
  const int64_t pagesBefore = regularPages().PagesInUse();
  {
    Bytes rows = Counting(3 * 8192);
    const std::vector<iovec> list = Cut(rows, 8192);
    SealedPayload payload(list);
    ASSERT_EQ(payload.Seal(kKey), 0);
    // The rows fill three pages, and the 32 added bytes need a fourth.
    EXPECT_EQ(regularPages().PagesInUse(), pagesBefore + 4);
  }
  EXPECT_EQ(regularPages().PagesInUse(), pagesBefore);
}

}  // namespace
}  // namespace vekt::fs
