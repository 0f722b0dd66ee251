// The wire form, read by protoc: it shares no code with ours, and the server reads the same bytes.

#include <gtest/gtest.h>

#include <string>

#include "proto/dbfilters.pb.h"
#include "tests/table/filter/support.h"

namespace vekt::fs {
namespace {

// Each int becomes exactly one byte, zeros included, so expected wire bytes can be written as hex
// numbers. A plain string literal turned into a std::string would end at its first zero byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  // The cast makes values above 0x7f, such as 0xfb, a single char even where char is signed.
  // Listing them as chars in braces would be a narrowing error there.
  for (int byte : bytes) text += static_cast<char>(byte);
  return text;
}

// Each expression is compiled once, its envelope id checked by ClassMessage, and the state inside
// then decoded twice, by field name and by bare number.
TEST(FilterWire, EveryClassAsProtocReadsIt) {
  // Arguments don't always travel as written: the column prefixes 'b', 'ab', 'a' come out as ab,
  // a, b, with a longer prefix ahead of the shorter one it starts with, while timestamps 5, 3, 5
  // keep their order and their duplicate.
  const struct {
    const char* expression;
    // Must be eight characters, since ClassMessage compares the first 15 characters of the decoded
    // envelope: five for the opening, eight for the id, then a quote and a newline.
    const char* id;
    const char* message;
    // A comparator's message sits in a bytes field, so protoc prints it escaped, in octal: \n\001v
    // is tag 0x0a, length 1, then v.
    const char* text;
    // Without a schema protoc can't know signs, so -5 shows as 2^64 - 5 = 18446744073709551611. It
    // opens a bytes field as a nested group where the content parses as a message, and otherwise
    // prints it as a string.
    const char* raw;  // without our names: the field numbers and wire types
  } kCases[] = {
      {"ColumnCountGetFilter(10)", "186c38c3", "ColumnCountGetFilterProto", "limit: 10\n",
       "1: 10\n"},
      {"ColumnPaginationFilter(10, -5)", "8285f556", "ColumnPaginationFilterProto",
       "limit: 10\noffset: -5\n", "1: 10\n2: 18446744073709551611\n"},
      {"ColumnPrefixFilter('ab')", "9c81c84e", "ColumnPrefixFilterProto", "prefix: \"ab\"\n",
       "1: \"ab\"\n"},
      {"ColumnRangeFilter('a', false, 'z', TRUE)", "1aad36f1", "ColumnRangeFilterProto",
       "mincolumn: \"a\"\nmincolumninclusive: false\nmaxcolumn: \"z\"\nmaxcolumninclusive: true\n",
       "1: \"a\"\n2: 0\n3: \"z\"\n4: 1\n"},
      {"DependentColumnFilter('f', 'q', true, =, 'binary:v')", "1327171f",
       "DependentColumnFilterProto",
       "filtercomparator {\n  compareop: EQUAL\n  comparator {\n    name: \"05f39865\"\n"
       "    serializedcomparator: \"\\n\\001v\"\n  }\n}\ncolumnfamily: \"f\"\n"
       "columnqualifier: \"q\"\ndropdependentcolumn: true\n",
       "1 {\n  1: 2\n  2 {\n    1: \"05f39865\"\n    2 {\n      1: \"v\"\n    }\n  }\n}\n2: "
       "\"f\"\n3: \"q\"\n4: 1\n"},
      {"FamilyFilter(>=, 'binaryprefix:ab')", "80e32faa", "FamilyFilterProto",
       "filtercomparator {\n  compareop: GREATER_OR_EQUAL\n  comparator {\n"
       "    name: \"df087157\"\n    serializedcomparator: \"\\n\\002ab\"\n  }\n}\n",
       "1 {\n  1: 4\n  2 {\n    1: \"df087157\"\n    2 {\n      1: \"ab\"\n    }\n  }\n}\n"},
      {"FirstKeyOnlyFilter()", "f1482e61", "FirstKeyOnlyFilterProto", "", ""},
      {"FirstKeyValueMatchingQualifiersFilter('a', '', 'b')", "27a7bb52",
       "FirstKeyValueMatchingQualifiersFilterProto",
       "qualifiers: \"a\"\nqualifiers: \"\"\nqualifiers: \"b\"\n", "1: \"a\"\n1: \"\"\n1: \"b\"\n"},
      {"FuzzyRowFilter('ab', '01')", "d5cd0f36", "FuzzyRowFilterProto",
       "fuzzykeysdata {\n  first: \"ab\"\n  second: \"\\000\\001\"\n}\n",
       "1 {\n  1: \"ab\"\n  2: \"\\000\\001\"\n}\n"},
      {"InclusiveStopFilter('r9')", "e73dbdb8", "InclusiveStopFilterProto", "stoprowkey: \"r9\"\n",
       "1: \"r9\"\n"},
      {"KeyOnlyFilter(true)", "be2b7415", "KeyOnlyFilterProto", "lenasval: true\n", "1: 1\n"},
      {"MultipleColumnPrefixFilter('b', 'ab', 'a')", "4705b87e", "MultipleColumnPrefixFilterProto",
       "sortedprefixes: \"ab\"\nsortedprefixes: \"a\"\nsortedprefixes: \"b\"\n",
       "1: \"ab\"\n1: \"a\"\n1: \"b\"\n"},
      {"PageFilter(10)", "36affe15", "PageFilterProto", "pagesize: 10\nrowsaccepted: 0\n",
       "1: 10\n2: 0\n"},
      {"PrefixFilter('row')", "e560ec58", "PrefixFilterProto", "prefix: \"row\"\n", "1: \"row\"\n"},
      {"QualifierFilter(!=, 'substring:q')", "e56c8254", "QualifierFilterProto",
       "filtercomparator {\n  compareop: NOT_EQUAL\n  comparator {\n    name: \"0f960e99\"\n"
       "    serializedcomparator: \"\\n\\001q\"\n  }\n}\n",
       "1 {\n  1: 3\n  2 {\n    1: \"0f960e99\"\n    2 {\n      1: \"q\"\n    }\n  }\n}\n"},
      {"RandomRowFilter(0.25)", "69918e01", "RandomRowFilterProto", "chance: 0.25\n",
       "1: 0x3e800000\n"},
      {"RowFilter(<, 'regexstring:^a')", "469dbd04", "RowFilterProto",
       "filtercomparator {\n  compareop: LESS\n  comparator {\n    name: \"e2d7ba40\"\n"
       "    serializedcomparator: \"\\n\\002^a\"\n  }\n}\n",
       "1 {\n  1: 0\n  2 {\n    1: \"e2d7ba40\"\n    2 {\n      1: \"^a\"\n    }\n  }\n}\n"},
      {"SingleColumnValueFilter('f', 'q', <=, 'binary:1', true, false)", "3d83d73d",
       "SingleColumnValueFilterProto",
       "filtercomparator {\n  compareop: LESS_OR_EQUAL\n  comparator {\n    name: \"05f39865\"\n"
       "    serializedcomparator: \"\\n\\0011\"\n  }\n}\ncolumnfamily: \"f\"\n"
       "columnqualifier: \"q\"\nfilterifmissing: true\nlatestversiononly: false\n",
       "1 {\n  1: 1\n  2 {\n    1: \"05f39865\"\n    2 {\n      1: \"1\"\n    }\n  }\n}\n2: "
       "\"f\"\n3: \"q\"\n4: 1\n5: 0\n"},
      {"SingleColumnValueExcludeFilter('f', 'q', >, 'binary:1')", "8f3d668d",
       "SingleColumnValueExcludeFilterProto",
       "singlecolumnvaluefilter {\n  filtercomparator {\n    compareop: GREATER\n"
       "    comparator {\n      name: \"05f39865\"\n      serializedcomparator: \"\\n\\0011\"\n"
       "    }\n  }\n  columnfamily: \"f\"\n  columnqualifier: \"q\"\n}\n",
       "1 {\n  1 {\n    1: 5\n    2 {\n      1: \"05f39865\"\n      2 {\n        1: \"1\"\n      "
       "}\n    }\n  }\n  2: \"f\"\n  3: \"q\"\n}\n"},
      {"TimestampsFilter(5, 3, 5)", "f97998a3", "TimestampsFilterProto",
       "timestamps: 5\ntimestamps: 3\ntimestamps: 5\n", "1: \"\\005\\003\\005\"\n"},
      {"UniquePrefixLenFilter(4)", "ef8e637c", "UniquePrefixLenFilterProto", "uniqprefixlen: 4\n",
       "1: 4\n"},
      {"ValueFilter(=, 'binary:')", "ac0ecadb", "ValueFilterProto",
       "filtercomparator {\n  compareop: EQUAL\n  comparator {\n    name: \"05f39865\"\n"
       "    serializedcomparator: \"\\n\\000\"\n  }\n}\n",
       "1 {\n  1: 2\n  2 {\n    1: \"05f39865\"\n    2 {\n      1: \"\"\n    }\n  }\n}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expression);
    // A refused expression gives the text "(refused)" here instead of stopping the test, so its
    // comparisons fail and the remaining cases still run.
    const std::string state = ClassMessage(c.expression, c.id);
    // Optional arguments left out must stay absent: the exclude filter given four arguments prints
    // neither filterifmissing nor latestversiononly.
    EXPECT_EQ(ProtocDecode(c.message, state), c.text);
    // The named decode uses our own .proto, so a wrong field number there would agree with itself.
    // Only the raw form exposes it.
    EXPECT_EQ(ProtocDecode("", state), c.raw);
  }
}

TEST(FilterWire, FieldNumbersAndEncodings) {
  // Gives the class message's exact bytes, for comparisons that protoc's text can't make, such as
  // packed against unpacked numbers.
  const auto state = [](const char* expression) {
    FilterMsg envelope;
    EXPECT_TRUE(envelope.ParseFromString(Compile(expression).value_or("")));
    return envelope.serializedstate();
  };
  // An empty class message still travels, as an empty field.
  EXPECT_EQ(Compile("FirstKeyOnlyFilter()"), Bytes({0x0a, 0x08}) + "f1482e61" + Bytes({0x12, 0}));
  // A float is a fixed 32 bits, little-endian.
  EXPECT_EQ(state("RandomRowFilter(0.25)"), Bytes({0x0d, 0x00, 0x00, 0x80, 0x3e}));
  // The same four bytes read as one number: 00 00 80 3e is 0x3e800000, whose exponent bits are
  // 125, so the value is 2^(125-127) = 0.25.
  EXPECT_EQ(ProtocDecode("", state("RandomRowFilter(0.25)")), "1: 0x3e800000\n");
  // Timestamps are packed.
  EXPECT_EQ(state("TimestampsFilter(5, 3, 5)"), Bytes({0x0a, 0x03, 0x05, 0x03, 0x05}));
  // A negative int32 takes ten bytes.
  EXPECT_EQ(state("ColumnPaginationFilter(1, -5)"),
            Bytes({0x08, 0x01, 0x10, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  // The comparator's own message, as the server expects it.
  RowFilterProto row;
  ASSERT_TRUE(row.ParseFromString(state("RowFilter(=, 'binary:abc')")));
  EXPECT_EQ(row.filtercomparator().comparator().serializedcomparator(),
            Bytes({0x0a, 0x03}) + "abc");
  // Parsing clears the message first, so nothing of the earlier abc comparator can remain in the
  // reused row.
  ASSERT_TRUE(row.ParseFromString(state("RowFilter(=, 'binary:')")));
  // An empty value is still written, as tag 0x0a and length 0, which keeps it distinct from a
  // field that was never set.
  EXPECT_EQ(row.filtercomparator().comparator().serializedcomparator(), Bytes({0x0a, 0x00}));

  // Fields that nothing here sets, where the server looks for them.
  InclusiveStopFilterProto stop;
  stop.set_done(true);
  EXPECT_EQ(ProtocDecode("", stop.SerializeAsString()), "4: 1\n");
  // Unset fields aren't printed even when they have a default, so the defaults are checked through
  // the accessors below.
  EXPECT_EQ(ProtocDecode("FilterListProto", ""), "");
  // A default never travels: a reader fills it in when the field is absent, so both ends must
  // declare the same one.
  EXPECT_EQ(FilterListProto().operator_(), FilterListProto::MUST_PASS_ALL);
  EXPECT_EQ(BitComparatorProto().bitwiseop(), BitComparatorProto::AND);
  // An undeclared bool default would be false, so this one has to be spelled out in the .proto.
  EXPECT_TRUE(RegexStringComparatorProto().isutf8());
}

// Each level's state is a message of its own inside its parent's bytes.
TEST(FilterWire, ListsAndWrappersNest) {
  // WHILE and SKIP bind tighter than AND, so the wrappers cover only the parenthesized OR. As
  // Shape would show it: ALL[WHILE(SKIP(ONE[e560ec58,be2b7415])),P7].
  const std::optional<std::string> bytes =
      Compile("WHILE SKIP (PrefixFilter('a') OR KeyOnlyFilter()) AND PageFilter(7)");
  ASSERT_TRUE(bytes);
  // Decoding as FilterMsg would show the state as one escaped string, while the raw form opens
  // every level. AND appears as a list with operator 1 and OR as one with 2, and KeyOnlyFilter,
  // given no argument, keeps an empty state field.
  EXPECT_EQ(ProtocDecode("", *bytes),
            "1: \"a42ebf64\"\n"
            "2 {\n"
            "  1: 1\n"
            "  2 {\n"
            "    1: \"a96ebe5a\"\n"
            "    2 {\n"
            "      1 {\n"
            "        1: \"f3df8d05\"\n"
            "        2 {\n"
            "          1 {\n"
            "            1: \"a42ebf64\"\n"
            "            2 {\n"
            "              1: 2\n"
            "              2 {\n"
            "                1: \"e560ec58\"\n"
            "                2 {\n"
            "                  1: \"a\"\n"
            "                }\n"
            "              }\n"
            "              2 {\n"
            "                1: \"be2b7415\"\n"
            "                2: \"\"\n"
            "              }\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "  2 {\n"
            "    1: \"36affe15\"\n"
            "    2 {\n"
            "      1: 7\n"
            "      2: 0\n"
            "    }\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace vekt::fs
