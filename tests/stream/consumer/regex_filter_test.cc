// The topic-name filters as the table service receives them, taken apart again.

#include "stream/consumer/regex_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/dbfilters.pb.h"
#include "table/scan/scanner.h"

namespace vekt::fs {
namespace {

struct RowRegex {
  CompareOpProto op;
  std::string pattern;
  RegexStringComparatorProto comparator;
};

// Three layers are peeled: the message's state parses to a row filter, and its comparator's state
// parses to the regex comparator. The checks are EXPECT, not ASSERT, because a function that
// returns a value cannot use ASSERT; after a failed parse the caller still gets a RowRegex to
// compare.
RowRegex ReadRowFilter(const FilterMsg& msg) {
  EXPECT_EQ(msg.id(), "469dbd04");
  RowFilterProto row;
  EXPECT_TRUE(row.ParseFromString(msg.serializedstate()));
  EXPECT_FALSE(row.filtercomparator().has_comparatormode());
  EXPECT_EQ(row.filtercomparator().comparator().name(), "e2d7ba40");
  RowRegex out{row.filtercomparator().compareop(), "", {}};
  EXPECT_TRUE(
      out.comparator.ParseFromString(row.filtercomparator().comparator().serializedcomparator()));
  out.pattern = out.comparator.pattern();
  return out;
}

// A topic-metadata key expression: the key's type byte, then the name expression.
const std::string kInclude = std::string("\x03/s:", 4) + "(orders.*)$";
// The hex escape ends at '/', which is no hex digit, so the four bytes are 3, '/', 's' and ':'.
const std::string kBlacklist = std::string("\x03/s:", 4) + "(orders-old.*)$";

TEST(RegexFilter, IncludeOnlyIsOneRowFilter) {
  Scanner scanner;
  SetRegexFilter(&scanner, kInclude, StringRef());
  const RowRegex got = ReadRowFilter(scanner.filter());
  EXPECT_EQ(got.op, EQUAL);
  EXPECT_EQ(got.pattern, kInclude);  // Byte for byte, type byte included.
  // The has_ checks look at presence in the message, so a field written with its default value is
  // told apart from one left out.
  EXPECT_TRUE(got.comparator.has_isutf8());
  EXPECT_TRUE(got.comparator.isutf8());
  EXPECT_FALSE(got.comparator.has_patternflags());
  EXPECT_FALSE(got.comparator.has_onidfield());
}

TEST(RegexFilter, BlacklistComesFirstInAListThatReplacesTheOldFilter) {
  Scanner scanner;
  // This filter goes in first so that the list's size of 2 below proves it was replaced, not added
  // to.
  SetRegexFilter(&scanner, "old", StringRef());
  SetRegexFilter(&scanner, kInclude, kBlacklist);
  ASSERT_EQ(scanner.filter().id(), "a42ebf64");
  FilterListProto list;
  ASSERT_TRUE(list.ParseFromString(scanner.filter().serializedstate()));
  EXPECT_EQ(list.operator_(), FilterListProto::MUST_PASS_ALL);
  ASSERT_EQ(list.filters_size(), 2);
  const RowRegex blacklist = ReadRowFilter(list.filters(0));
  EXPECT_EQ(blacklist.op, NOT_EQUAL);
  EXPECT_EQ(blacklist.pattern, kBlacklist);
  const RowRegex include = ReadRowFilter(list.filters(1));
  EXPECT_EQ(include.op, EQUAL);
  EXPECT_EQ(include.pattern, kInclude);

  // Back to a plain row filter: nothing of the list is left.
  SetRegexFilter(&scanner, "", StringRef("x", 0));
  // The blacklist passed had a pointer but no length, and that counts as none: one row filter
  // comes back.
  const RowRegex empty = ReadRowFilter(scanner.filter());
  EXPECT_EQ(empty.op, EQUAL);
  EXPECT_EQ(empty.pattern, "");
  EXPECT_TRUE(empty.comparator.has_pattern());
}

}  // namespace
}  // namespace vekt::fs
