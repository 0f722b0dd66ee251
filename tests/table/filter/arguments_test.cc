/*
 * Takes the text of a filter call apart and checks the stages: splitting the argument list,
 * finding the call and its name, and reading one argument as a boolean, a long, an int or a float.
 * Tables of inputs state the result code, the output and the error records to expect. The int and
 * float readers are compared with the C library on random texts instead. Outputs are filled
 * beforehand, so that a refusal can also show whether the reader wrote to them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "table/filter/filter.h"
#include "table/filter/filter_arguments.h"
#include "tests/table/filter/support.h"

namespace vekt::fs {
namespace {

using Args = std::vector<std::string>;

TEST(FilterArguments, SplitsQuotedStringsAndWords) {
  const struct {
    std::string text;
    // The code returned, 0 or an errno value. The arguments are compared in both cases.
    int err;
    Args args;
  } kCases[] = {
      {"('a,b', 'c')", 0, {"a,b", "c"}},
      {"('it''s')", 0, {"it's"}},
      {"('''')", 0, {"'"}},
      {"('')", 0, {""}},
      {"( 10 , 20 )", 0, {"10", "20"}},
      {"(\t'a'\t)", 0, {"a"}},
      {"()", 0, {}},
      {"('a'x, 'b')", 0, {"a", "b"}},  // The byte behind a closing quote is passed over.
      {"(\n10)", 0, {"\n10"}},         // A line feed is no blank.
      {"(ab(c)", 0, {"ab(c"}},
      {"('a', b", EINVAL, {"a"}},  // What was split before the fault stays.
      {"('abc", EINVAL, {}},
      {"('ab''", EINVAL, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Args args;
    EXPECT_EQ(getFilterArguments(c.text.data(), c.text.size(), &args, 0,
                                 static_cast<uint32_t>(c.text.size())),
              c.err);
    EXPECT_EQ(args, c.args);
  }
  // A quoted argument ends at its closing quote, even past the end it was given.
  const std::string text = "('a) b', c)";
  Args args;
  // The end 4 lies just behind the quoted parenthesis at offset 3. The argument still runs to its
  // closing quote at offset 6, and c, which starts beyond the end, is not read.
  EXPECT_EQ(getFilterArguments(text.data(), text.size(), &args, 0, 4), 0);
  EXPECT_EQ(args, Args{"a) b"});
}

TEST(FilterArguments, ExtractionFindsTheCallAndItsName) {
  const struct {
    std::string text;
    uint32_t at;
    // Counted from at to behind the closing parenthesis, blanks included: PrefixFilter ('row1')
    // has 12 bytes of name, 1 blank and 8 bytes of arguments, 21 in all.
    uint32_t len;  // 0 for a refusal
    Args args;
    std::vector<std::string> errors;
  } kCases[] = {
      {"PageFilter(10)", 0, 14, {"10"}, {}},
      {"PrefixFilter ('row1')", 0, 21, {"row1"}, {}},
      {"ValueFilter(=, 'binary:a)b') AND", 0, 28, {"=", "binary:a)b"}, {}},
      {"ValueFilter(=, 'binary:it''s')", 0, 30, {"=", "binary:it's"}, {}},
      {"x PageFilter(1) ", 2, 13, {"1"}, {}},
      {"PrefixFilter('abc)", 0, 0, {}, {"Invalid filter format"}},
      {"PageFilter(1)", 13, 0, {}, {"Invalid filter format"}},
      {"(PageFilter(1))", 0, 0, {}, {"Invalid filter format"}},
      {"PageFilter)", 0, 0, {}, {"Invalid filter format"}},
      {" (x)", 1, 0, {}, {"Invalid filter name ''"}},
      {"Prefixfilter('a')", 0, 0, {}, {"Invalid filter name 'Prefixfilter'"}},
      {"Page\x01(1)", 0, 0, {}, {"Invalid filter name 'Page\\x01'"}},
      {"PageFilter(1 2", 0, 0, {}, {"Invalid filter format"}},
      {"PageFilter('1)'", 0, 0, {}, {"Invalid filter format"}},
      {"PageFilter(1 '2)", 0, 0, {}, {"Invalid filter format"}},
      // A quote inside a word opens nothing for the splitter, so the quote after it opens an
      // argument that the call's parenthesis does not close.
      {"PrefixFilter(a'b ')", 0, 0, {}, {"Error extracting filter : Invalid argument(22)"}},
      // Known names that no call makes.
      {"FilterList(1)", 0, 0, {}, {}},
      {"SkipFilter()", 0, 0, {}, {}},
      {"WhileMatchFilter()", 0, 0, {}, {}},
      {"IndexRowFilter()", 0, 0, {}, {}},
      {"BinaryComparator('a')", 0, 0, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    TracedErrors errors;
    const std::unique_ptr<VektCFilter> filter =
        VektCFilter::extractFilter(c.text.data(), c.text.size(), c.at);
    EXPECT_EQ(errors.Take(), c.errors);
    ASSERT_EQ(filter != nullptr, c.len != 0);
    if (filter == nullptr) continue;
    EXPECT_EQ(filter->filterLen(), c.len);
    EXPECT_EQ(filter->arguments(), c.args);
  }
  const std::string call = "PrefixFilter ('row1', 'x')";
  testing::internal::CaptureStdout();
  // The name counts 12 bytes without the blank behind it, while len covers the whole call. The
  // temporary filter lives until the end of the statement, so print still has it.
  VektCFilter::extractFilter(call.data(), call.size(), 0)->print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Filter: name=PrefixFilter:12, numArgs=2, len=26\n");

  const std::string longName(101, 'F');
  TracedErrors errors;
  // The joined string is a temporary that lasts until the whole expression is evaluated, so its
  // data pointer holds for the call.
  EXPECT_FALSE(VektCFilter::extractFilter((longName + "()").data(), longName.size() + 2, 0));
  // The trace keeps the first 63 bytes of a string.
  EXPECT_EQ(errors.Take(),
            std::vector<std::string>{"Invalid filter name '" + longName.substr(0, 63) + "'"});
}

TEST(FilterArguments, ReadsBooleansAndLongs) {
  const struct {
    const char* text;
    int boolResult;
    bool boolValue;
  } kBools[] = {
      {"true", 0, true}, {"TRUE", 0, true},    {"tRuE", 0, true}, {"false", 0, false},
      {"yes", -1, {}},   {"1", -1, {}},        {" true", -1, {}}, {"truex", -1, {}},
      {"tru", -1, {}},   {"fals\xc5", -1, {}},
  };
  for (const auto& c : kBools) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected value, so a success that writes nothing fails below.
    bool value = !c.boolValue;
    EXPECT_EQ(getBool(c.text, static_cast<uint32_t>(strlen(c.text)), &value), c.boolResult);
    if (c.boolResult == 0) {
      EXPECT_EQ(value, c.boolValue);
    }
  }
  bool untouched = true;
  EXPECT_EQ(getBool(nullptr, 0, &untouched), -1);
  EXPECT_TRUE(untouched);

  const struct {
    const char* text;
    int result;
    int64_t value;  // What the result holds afterwards; 77 where it is left alone.
  } kLongs[] = {
      {"0123", 0, 123},
      {"", 0, 0},
      {"9223372036854775807", 0, INT64_MAX},
      {"00000000000000000001", 0, 1},
      {"9223372036854775808", -1, 0},
      {"99999999999999999999", -1, 0},
      {"000000000000000000001", -1, 77},
      {"-5", -1, 0},
      {"+5", -1, 0},
      {"12a", -1, 0},
      {" 1", -1, 0},
  };
  for (const auto& c : kLongs) {
    SCOPED_TRACE(c.text);
    int64_t value = 77;
    EXPECT_EQ(getLong(c.text, static_cast<uint32_t>(strlen(c.text)), &value), c.result);
    // A bad byte or an overflow leaves 0 behind, while a text over 20 bytes is refused before
    // anything is written: 1 behind 19 zeros reads as 1, behind 20 zeros it leaves 77.
    EXPECT_EQ(value, c.value);
  }
  int64_t value = 77;
  EXPECT_EQ(getLong(nullptr, 0, &value), -1);
  EXPECT_EQ(value, 77);
}

TEST(FilterArguments, IntegersReadAsAtoiDoes) {
  // Random texts of the bytes that matter to a number; a failure names its seed.
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const char kAlphabet[] = " \t\n\v+-0123456789a";
  for (int i = 0; i < 50000; ++i) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
    // About one round in four uses a whole int instead. One such as -2147483648 fits the type but
    // has 11 bytes, so it is refused for its length.
    if (random() % 4 == 0) text = std::to_string(static_cast<int32_t>(random()));
    SCOPED_TRACE(text);
    const long wide = strtol(text.c_str(), nullptr, 10);  // Ten bytes never overflow a long.
    int32_t value = 77;
    const int result = getInt(text.data(), static_cast<uint32_t>(text.size()), &value);
    // A text without digits is no refusal: strtol gives 0 for it, so an empty text or "a1" must
    // read as 0.
    if (text.size() > 10 || wide < INT32_MIN || wide > INT32_MAX) {
      EXPECT_NE(result, 0);
      EXPECT_EQ(value, 77);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(value, atoi(text.c_str()));
    }
  }
  int32_t value = 0;
  EXPECT_EQ(getInt("2147483647", 10, &value), 0);
  EXPECT_EQ(value, INT32_MAX);
  EXPECT_NE(getInt("2147483648", 10, &value), 0);
  EXPECT_NE(getInt(nullptr, 0, &value), 0);
}

TEST(FilterArguments, FloatsReadAsScanfDoes) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Holds the letters of exponents, hexadecimal floats, inf and nan, which %f reads too.
  const char kAlphabet[] = " +-.0123456789eExXpPinfaINFAN()";
  for (int i = 0; i < 50000; ++i) {
    std::string text(random() % 23, ' ');
    for (char& c : text) c = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
    // to_string writes six decimals, so a number with more than 13 digits before the point is over
    // 20 bytes long and must be refused.
    if (random() % 4 == 0) text = std::to_string(std::ldexp(random() % 1000, random() % 300 - 150));
    SCOPED_TRACE(text);
    float expected = 0;
    // sscanf does not clear errno, so an ERANGE from an earlier round would otherwise count
    // against this one.
    errno = 0;
    const bool scanned = sscanf(text.c_str(), "%f", &expected) == 1 && errno != ERANGE;
    float value = 77;
    const int result = getFloat(text.data(), static_cast<uint32_t>(text.size()), &value);
    if (text.size() > 20 || !scanned) {
      EXPECT_NE(result, 0);
      EXPECT_EQ(value, 77);
    } else {
      EXPECT_EQ(result, 0);
      // Compares bits, as a NaN is unequal to itself and == would not tell -0 from 0.
      EXPECT_EQ(memcmp(&value, &expected, sizeof(value)), 0) << value << " " << expected;
    }
  }
  float value = 0;
  EXPECT_EQ(getFloat("0.25", 4, &value), 0);
  EXPECT_EQ(value, 0.25f);
  EXPECT_NE(getFloat("1e39", 4, &value), 0);
  EXPECT_NE(getFloat("abc", 3, &value), 0);
  EXPECT_NE(getFloat(nullptr, 0, &value), 0);
}

}  // namespace
}  // namespace vekt::fs
