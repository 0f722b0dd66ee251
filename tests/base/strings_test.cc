#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <string_view>

#include "base/murmur_hash.h"
#include "base/string_ref.h"

namespace vekt::fs {
namespace {

// The verification procedure and value of the algorithm's own test suite.
TEST(MurmurHash64A, MatchesThePublishedValueAtEveryAlignment) {
  for (int misalignment = 0; misalignment < 8; ++misalignment) {
    std::vector<uint8_t> buffer(misalignment + 256);
    std::iota(buffer.begin() + misalignment, buffer.end(), 0);
    uint64_t hashes[256];
    for (int i = 0; i < 256; ++i) hashes[i] = MurmurHash64A(&buffer[misalignment], i, 256 - i);
    EXPECT_EQ(static_cast<uint32_t>(MurmurHash64A(hashes, sizeof(hashes), 0)), 0x1F0D3804);
  }
}

// Keys order as the standard's byte order does: bytes above 0x7f after the others, a prefix first,
// a difference in any word or in the overlapping last one, and keys long enough to go to the
// library. The constant-evaluated form agrees.
TEST(StringRef, OrdersKeysAsTheirBytesDo) {
  static_assert(StringRef("a").cmp(StringRef("b")) < 0 && StringRef("ab").cmp("a") > 0);
  const std::string longKey(40, 'k');
  const std::string keys[] = {
      "",
      "a",
      "b",
      std::string(1, '\x80'),
      std::string("\0", 1),
      std::string("a\0", 2),
      "row1000",
      "row10000",
      "row1000000",
      "row1000001",
      "row1000010",
      "row2000000",
      "row100000\xff",
      "rowA000000",
      "abcdefgh",
      "abcdefgi",
      "abcdefghijklmnop",
      "abcdefghijklmnoq",
      "abcdefghijklmnopq",
      "abcdefgh\x80ijklmnop",
      "abcdefgh\x7fijklmnop",
      std::string(32, 'z'),
      std::string(33, 'z'),
      longKey,
      longKey + "a",
      longKey.substr(0, 39) + "j",
      longKey.substr(0, 39) + "\xf0",
  };
  const auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      SCOPED_TRACE(testing::Message() << '"' << a << "\" vs \"" << b << '"');
      const int expected = sign(std::string_view(a).compare(b));
      EXPECT_EQ(sign(CompareBytes(a, b)), expected);
      EXPECT_EQ(sign(StringRef(a).cmp(StringRef(b))), expected);
    }
  }
}

TEST(Strings, FormatsTrimsAndSplits) {
  for (size_t length : {0, 255, 256, 5000}) {
    const std::string text(length, 'x');
    EXPECT_EQ(StringPrintf("%s", text.c_str()), text);
  }
  // Cut as a buffer of that many bytes, its NUL included, holds the text.
  EXPECT_EQ(StringPrintfCut(6, "%s-%d", "abc", 42), "abc-4");
  EXPECT_EQ(StringPrintfCut(7, "%s-%d", "abc", 42), "abc-42");
  EXPECT_EQ(StringPrintfCut(1, "%s", "abc"), "");
  EXPECT_EQ(StringPrintfCut(300, "%s", std::string(400, 'y').c_str()), std::string(299, 'y'));
  EXPECT_EQ(Trim("\t a b\r\n"), "a b");
  EXPECT_EQ(Trim(" \n"), "");
  EXPECT_THAT(SplitTokens(";a;, b", ";,"), ::testing::ElementsAre("a", " b"));
}

TEST(Strings, ANumberTooLongForItsBufferKeepsItsLastDigits) {
  const struct {
    int64_t value;
    size_t length;
    std::string text;
  } kCases[] = {{0, 2, "0"},
                {-42, 4, "-42"},
                {12345, 4, "345"},
                {7, 1, ""},
                {INT64_MIN, 21, "-9223372036854775808"}};
  for (const auto& c : kCases) {
    std::vector<char> buffer(c.length, '?');
    EXPECT_EQ(safe_itoa(c.value, buffer.data(), c.length), c.text.size());
    EXPECT_EQ(buffer.data(), c.text);
  }
  EXPECT_EQ(safe_itoa(7, nullptr, 0), 0);
}

}  // namespace
}  // namespace vekt::fs
