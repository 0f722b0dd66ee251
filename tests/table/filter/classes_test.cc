/*
 * Compiles filter expressions and checks what the filter classes make of their arguments: the
 * error records of a refusal, or the bytes of the message. A compiled filter yields an envelope
 * whose serialized state holds the message of its own class, and a comparator is nested in that
 * message as bytes in turn. Later tests follow the life of the envelope, which is kept after the
 * parse, dropped by releaseFilterMsg and built again on the next request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/dbfilters.pb.h"
#include "table/filter/compound_filters.h"
#include "table/filter/filter.h"
#include "table/filter/filter_serializer.h"
#include "tests/table/filter/support.h"

namespace vekt::fs {
namespace {

using Errors = std::vector<std::string>;

// Each refusal gives no message and one error record, and one more for every list or wrapper
// around the refused filter.
TEST(FilterClasses, RefuseWithOneRecordEach) {
  // Rows cover wrong counts of arguments and arguments that cannot be read. Of the two lengths
  // given to UniquePrefixLenFilter, 12345678901 has 11 bytes where an int may have 10, and
  // 9999999999 has 10 but is above 2147483647.
  const struct {
    // The last chance tried with a single argument, 1e-19 written out in full, would fit a float,
    // but its text is longer than the 20 bytes that getFloat takes.
    const char* expression;
    // Innermost first. In the row with AND and OR, the first record is for PageFilter(x), the
    // second for the OR list around it and the third for the AND list at the root. A comparator
    // without a colon gives two records of its own.
    Errors errors;
  } kCases[] = {
      {"ColumnCountGetFilter()",
       {"ERROR: Filter 'ColumnCountGetFilter' num args 0 invalid, expected 1"}},
      {"ColumnCountGetFilter(12345678901)", {"Could not retrieve limit"}},
      {"ColumnPaginationFilter(1)",
       {"Error: Filter 'ColumnPaginationFilter' num args 1 invalid, expected 2"}},
      {"ColumnPaginationFilter(10, 12345678901)", {"Could not retrieve offset"}},
      {"ColumnPrefixFilter('a', 'b')",
       {"ERROR: Filter 'ColumnPrefixFilter' num args 2 invalid, expected 1"}},
      {"ColumnRangeFilter('a', true, 'z')",
       {"ERROR: Filter 'ColumnRangeFilter' num args 3 invalid, expected 4"}},
      {"ColumnRangeFilter('a', maybe, 'z', true)", {"Could not retrieve minInclusive"}},
      {"ColumnRangeFilter('a', true, 'z', '')", {"Could not retrieve maxInclusive"}},
      {"FuzzyRowFilter()",
       {"Error: Filter 'FuzzyRowFilter' num args 0 invalid, expected non-zero multiple of 2"}},
      {"FuzzyRowFilter('ab', '01', 'c')",
       {"Error: Filter 'FuzzyRowFilter' num args 3 invalid, expected non-zero multiple of 2"}},
      {"FuzzyRowFilter('ab', '01', 'abc', '01')",
       {"The length of row-key(length: 3) and fuzzy info byte array(length: 2) are not equal"}},
      {"FuzzyRowFilter('ab', '01', 'ab', '0x')",
       {"Fuzzy info byte array incorrect, only '0's and '1's allowed"}},
      {"FuzzyRowFilter('ab', '')", {"Unable to read row-key(length: 2), fuzzy info(length: 0)"}},
      {"InclusiveStopFilter()",
       {"ERROR: Filter 'InclusiveStopFilter' num args 0 invalid, expected 1"}},
      {"PrefixFilter('a', 'b')", {"Filter 'PrefixFilter' num args 2 invalid, expected 1"}},
      {"PageFilter()", {"Filter 'PageFilter' num args 0 invalid, expected 1"}},
      {"PageFilter(1, 2)", {"Filter 'PageFilter' num args 2 invalid, expected 1"}},
      {"PageFilter(-1)", {"Could not retrieve page size"}},
      {"PageFilter(1x)", {"Could not retrieve page size"}},
      {"PageFilter(9223372036854775808)", {"Could not retrieve page size"}},
      {"RandomRowFilter(abc)", {"Could not retrieve chance"}},
      {"RandomRowFilter(1e39)", {"Could not retrieve chance"}},
      {"RandomRowFilter(0.0000000000000000001)", {"Could not retrieve chance"}},
      {"RandomRowFilter(1, 2)", {"Filter 'RandomRowFilter' num args 2 invalid, expected 1"}},
      {"KeyOnlyFilter(yes)", {"Could not lenAsVal"}},
      {"KeyOnlyFilter('')", {"Could not lenAsVal"}},
      {"KeyOnlyFilter(true, false)", {"Filter 'KeyOnlyFilter' num args 2 invalid, expected 1"}},
      {"TimestampsFilter(5, x)", {"Could not retrieve timestamp"}},
      {"TimestampsFilter(5, '')", {"Could not retrieve timestamp"}},
      {"UniquePrefixLenFilter(12345678901)", {"Could not retrieve uniqueLen"}},
      {"UniquePrefixLenFilter(9999999999)", {"Could not retrieve uniqueLen"}},
      {"UniquePrefixLenFilter()",
       {"ERROR: Filter 'UniquePrefixLenFilter' num args 0 invalid, expected 1"}},
      {"RowFilter(=, 'binary:a', 'b')", {"Filter 'RowFilter' num args 3 invalid, expected 2"}},
      {"FamilyFilter(=)", {"ERROR: Filter 'FamilyFilter' num args 1 invalid, expected 2"}},
      {"QualifierFilter(=)", {"Filter 'QualifierFilter' num args 1 invalid, expected 2"}},
      {"ValueFilter(=)", {"ERROR: Filter 'ValueFilter' num args 1 invalid, expected 2"}},
      {"ValueFilter(=>, 'binary:a')", {"Invalid compare op: =>"}},
      {"RowFilter(==, 'binary:a')", {"Invalid compare op: =="}},
      {"RowFilter(LESS, 'binary:a')", {"Invalid compare op: LE"}},
      {"RowFilter(x, 'binary:a')", {"Invalid compare op: x"}},
      {"RowFilter(=, 'abc')",
       {" abc is not a valid comparator.", "No separator found in comparator argument"}},
      {"RowFilter(=, 'Binary:abc')", {"Invalid comparator format"}},
      {"RowFilter(=, 'bin:abc')", {"Invalid comparator format"}},
      {"RowFilter(=, ':abc')", {"Invalid comparator format"}},
      {"SingleColumnValueFilter('f', 'q', =, 'binary:a', yes, true)",
       {"Could not retrieve filterIfMissing"}},
      {"SingleColumnValueExcludeFilter('f', 'q', =, 'binary:a', true, maybe)",
       {"Could not retrieve latestVersionOnly"}},
      {"DependentColumnFilter()",
       {"Filter 'DependentColumnFilter' num args 0 invalid, expected at least 2"}},
      {"DependentColumnFilter('f')",
       {"Filter 'DependentColumnFilter' num args 1 invalid, expected at least 2"}},
      {"DependentColumnFilter('f', 'q', maybe)", {"Could not retrieve dropDependentColumn"}},
      {"DependentColumnFilter('f', 'q', true, =, '')",
       {" (nil) is not a valid comparator.", "No separator found in comparator argument"}},
      {"PrefixFilter('a') AND (PageFilter(x) OR KeyOnlyFilter())",
       {"Could not retrieve page size", "ERROR:Could not retrieve the inner filter message",
        "ERROR:Could not retrieve the inner filter message"}},
      {"WHILE PageFilter(x)",
       {"Could not retrieve page size", "ERROR:Could not retrieve the inner filter message"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expression);
    TracedErrors errors;
    EXPECT_EQ(Compile(c.expression), std::nullopt);
    // The whole list must match, so a record too many fails like a missing one.
    EXPECT_EQ(errors.Take(), c.errors);
  }
}

TEST(FilterClasses, CountOfTheSingleColumnValueFiltersGoesToStandardOutput) {
  for (const char* name : {"SingleColumnValueFilter", "SingleColumnValueExcludeFilter"}) {
    TracedErrors errors;
    // The capture has to start before the compile and ends with GetCapturedStdout, so each round
    // opens its own.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Compile(std::string(name) + "('f', 'q', =, 'binary:a', true)"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: Filter '" + std::string(name) + "' num args 5 invalid, expected 4 or 6\n");
    EXPECT_EQ(errors.Take(), Errors{});
  }
}

// What an argument that is empty or odd leaves in the message, as protoc reads it.
TEST(FilterClasses, EmptyAndOddArguments) {
  const struct {
    // An empty column means that its inclusive flag is not read: maybe is refused in the table
    // above next to 'a' but passes here next to ''. UniquePrefixLenFilter reads its length as atoi
    // does, so 4x gives 4 and abc gives 0, where PageFilter refuses 1x.
    const char* expression;
    const char* id;
    // The type has to be named, because serialized protobuf bytes do not carry it.
    const char* message;
    // Fields that were not set are missing here, so an empty text means that the arguments set
    // nothing, while "rowsaccepted: 0" shows a zero that was set. In the row with binary:a:b the
    // value starts behind the first colon; in its serialized form the newline byte is the tag of
    // field 1 and 003 the length of a:b.
    const char* text;
  } kCases[] = {
      {"ColumnCountGetFilter('')", "186c38c3", "ColumnCountGetFilterProto", ""},
      {"ColumnPaginationFilter(10, '')", "8285f556", "ColumnPaginationFilterProto", "limit: 10\n"},
      {"ColumnPaginationFilter('', '')", "8285f556", "ColumnPaginationFilterProto", ""},
      {"ColumnRangeFilter('', maybe, 'z', TRUE)", "1aad36f1", "ColumnRangeFilterProto",
       "maxcolumn: \"z\"\nmaxcolumninclusive: true\n"},
      {"FirstKeyOnlyFilter('a', 'b')", "f1482e61", "FirstKeyOnlyFilterProto", ""},
      {"FirstKeyValueMatchingQualifiersFilter()", "27a7bb52",
       "FirstKeyValueMatchingQualifiersFilterProto", ""},
      {"PageFilter('')", "36affe15", "PageFilterProto", "rowsaccepted: 0\n"},
      {"PrefixFilter('')", "e560ec58", "PrefixFilterProto", ""},
      {"KeyOnlyFilter()", "be2b7415", "KeyOnlyFilterProto", ""},
      {"TimestampsFilter()", "f97998a3", "TimestampsFilterProto", ""},
      {"TimestampsFilter(9223372036854775807)", "f97998a3", "TimestampsFilterProto",
       "timestamps: 9223372036854775807\n"},
      {"MultipleColumnPrefixFilter('abc', 'ab')", "4705b87e", "MultipleColumnPrefixFilterProto",
       "sortedprefixes: \"abc\"\nsortedprefixes: \"ab\"\n"},
      {"MultipleColumnPrefixFilter('c', 'a', 'b', 'a')", "4705b87e",
       "MultipleColumnPrefixFilterProto",
       "sortedprefixes: \"a\"\nsortedprefixes: \"a\"\nsortedprefixes: \"b\"\n"
       "sortedprefixes: \"c\"\n"},
      {"MultipleColumnPrefixFilter()", "4705b87e", "MultipleColumnPrefixFilterProto", ""},
      {"UniquePrefixLenFilter(4x)", "ef8e637c", "UniquePrefixLenFilterProto", "uniqprefixlen: 4\n"},
      {"UniquePrefixLenFilter(abc)", "ef8e637c", "UniquePrefixLenFilterProto",
       "uniqprefixlen: 0\n"},
      {"UniquePrefixLenFilter(' -7')", "ef8e637c", "UniquePrefixLenFilterProto",
       "uniqprefixlen: -7\n"},
      {"RandomRowFilter(2.5)", "69918e01", "RandomRowFilterProto", "chance: 2.5\n"},
      {"RandomRowFilter('')", "69918e01", "RandomRowFilterProto", ""},
      {"RowFilter(=, '')", "469dbd04", "RowFilterProto",
       "filtercomparator {\n  compareop: EQUAL\n}\n"},
      {"RowFilter('', '')", "469dbd04", "RowFilterProto", "filtercomparator {\n}\n"},
      {"RowFilter(<, 'binary:a:b')", "469dbd04", "RowFilterProto",
       "filtercomparator {\n  compareop: LESS\n  comparator {\n    name: \"05f39865\"\n"
       "    serializedcomparator: \"\\n\\003a:b\"\n  }\n}\n"},
      {"SingleColumnValueFilter('', '', '', '')", "3d83d73d", "SingleColumnValueFilterProto",
       "filtercomparator {\n}\n"},
      {"DependentColumnFilter('f', 'q')", "1327171f", "DependentColumnFilterProto",
       "filtercomparator {\n}\ncolumnfamily: \"f\"\ncolumnqualifier: \"q\"\n"},
      {"DependentColumnFilter('f', 'q', false, >)", "1327171f", "DependentColumnFilterProto",
       "filtercomparator {\n  compareop: GREATER\n}\ncolumnfamily: \"f\"\n"
       "columnqualifier: \"q\"\ndropdependentcolumn: false\n"},
      {"DependentColumnFilter('f', 'q', false, >, 'binary:a', x)", "1327171f",
       "DependentColumnFilterProto",
       "filtercomparator {\n  compareop: GREATER\n}\ncolumnfamily: \"f\"\n"
       "columnqualifier: \"q\"\ndropdependentcolumn: false\n"},
  };
  // In the rows of MultipleColumnPrefixFilter, c, a, b, a come out as a, a, b, c, so duplicates
  // stay, while abc and ab keep the order in which they were given.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(ProtocDecode(c.message, ClassMessage(c.expression, c.id)), c.text);
  }
}

TEST(FilterClasses, LongValuesTravelWholeAndAreTracedShort) {
  const std::string value(100, 'v');
  // The values are looked for in the trace, so the level is raised before the filters are
  // compiled.
  GT().SetLevel(Module::LibHbaseApi, TraceLevel::Debug);
  TraceCapture capture;
  PrefixFilterProto prefix;
  ASSERT_TRUE(prefix.ParseFromString(ClassMessage("PrefixFilter('" + value + "')", "e560ec58")));
  EXPECT_EQ(prefix.prefix(), value);
  SingleColumnValueFilterProto column;
  // Four arguments are enough; the two flags behind them can be left out together but not singly.
  ASSERT_TRUE(column.ParseFromString(ClassMessage(
      "SingleColumnValueFilter('" + value + "', 'q', =, 'binary:" + value + "')", "3d83d73d")));
  EXPECT_EQ(column.columnfamily(), value);
  // The comparator travels as bytes inside the column filter's message and has to be parsed by its
  // own type.
  BinaryComparatorProto comparator;
  ASSERT_TRUE(
      comparator.ParseFromString(column.filtercomparator().comparator().serializedcomparator()));
  EXPECT_EQ(comparator.comparable(), value);
  const std::string traced = capture.Take();
  EXPECT_NE(traced.find("Prefix: " + value.substr(0, 63)), std::string::npos) << traced;
  // The messages hold all 100 bytes, but the trace must not: a run of 65 v's may appear nowhere in
  // it, be it from the prefix, the column family or the comparator.
  EXPECT_EQ(traced.find(value.substr(0, 65)), std::string::npos) << traced;
  EXPECT_NE(traced.find("CompareOp: EQUAL"), std::string::npos) << traced;
  // The level outlives this test, so it is put back for those that follow.
  GT().SetLevel(Module::LibHbaseApi, TraceLevel::Err);
}

// The two records of a dependent-column filter come with every success.
TEST(FilterClasses, DependentColumnFilterReportsItsColumn) {
  // Take empties the list, so one collector serves all three compiles and each check sees the
  // records of its own compile.
  TracedErrors errors;
  EXPECT_TRUE(Compile("DependentColumnFilter('f', 'q')"));
  // With no operator given the record shows 0, though the message leaves compareop unset, as a row
  // in EmptyAndOddArguments shows.
  EXPECT_EQ(errors.Take(), (Errors{" cf=f qual=q", " compOp=0"}));
  EXPECT_TRUE(Compile("DependentColumnFilter('f', 'q', true, !=)"));
  EXPECT_EQ(errors.Take(), (Errors{" cf=f qual=q", " compOp=3"}));
  // A column that is not given shows as nothing.
  EXPECT_TRUE(Compile("DependentColumnFilter('', 'q')"));
  EXPECT_EQ(errors.Take(), (Errors{" cf= qual=q", " compOp=0"}));
}

TEST(FilterClasses, KeepTheirEnvelopeUntilReleased) {
  const std::string text = "PageFilter(5)";
  FilterSerializer serializer(text.data(), static_cast<uint32_t>(text.size()));
  FilterMsg* first = serializer.parseFilter();
  ASSERT_NE(first, nullptr);
  // The bytes are copied out now, because first is not to be used after the release.
  const std::string bytes = first->SerializeAsString();
  // The same address shows that asking again builds no second envelope.
  EXPECT_EQ(serializer.getFilterMsg(), first);
  serializer.releaseFilterMsg();
  FilterMsg* second = serializer.getFilterMsg();
  ASSERT_NE(second, nullptr);
  // Compares contents and not addresses, since the new envelope may or may not land where the old
  // one was.
  EXPECT_EQ(second->SerializeAsString(), bytes);

  // A refusal is met again on the next request.
  const std::string refused = "PageFilter(x)";
  FilterSerializer again(refused.data(), static_cast<uint32_t>(refused.size()));
  TracedErrors errors;
  EXPECT_EQ(again.parseFilter(), nullptr);
  EXPECT_EQ(again.getFilterMsg(), nullptr);
  EXPECT_EQ(errors.Take(),
            (Errors{"Could not retrieve page size", "Could not retrieve page size"}));
  // The text itself was parsed; what failed was building the message. So the root filter is there,
  // but without an envelope.
  ASSERT_NE(again.topFilter(), nullptr);
  EXPECT_FALSE(again.topFilter()->hasFilterMsg());
}

// Below the root, every envelope has been copied into its parent's and released; building the
// root again after a release asks the children anew and gives the same bytes.
TEST(FilterClasses, OnlyTheRootKeepsAnEnvelope) {
  // Parses to an OR list over SKIP and WHILE, with an AND list of two filters under SKIP and a
  // RowFilter under WHILE, which makes the 7 filters counted below.
  const std::string text =
      "SKIP (PrefixFilter('a') AND ColumnPrefixFilter('b')) OR WHILE RowFilter(=, 'binary:c')";
  FilterSerializer serializer(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_NE(serializer.parseFilter(), nullptr);
  const std::string bytes = serializer.getFilterMsg()->SerializeAsString();

  size_t holders = 0;
  size_t filters = 0;
  // A lambda cannot name itself, so it is handed itself as the second argument, and the return
  // type is written out because it cannot be deduced from a body that calls itself. The walk goes
  // down through lists and the two wrappers; other filters are leaves.
  const auto count = [&](const VektCFilter& filter, const auto& self) -> void {
    ++filters;
    holders += filter.hasFilterMsg();
    if (const auto* list = dynamic_cast<const FilterList*>(&filter)) {
      for (const auto& child : list->children()) self(*child, self);
    } else if (const auto* skip = dynamic_cast<const SkipFilter*>(&filter)) {
      self(skip->getFilter(), self);
    } else if (const auto* loop = dynamic_cast<const WhileFilter*>(&filter)) {
      self(loop->getFilter(), self);
    }
  };
  count(*serializer.topFilter(), count);
  EXPECT_EQ(filters, 7u);
  EXPECT_EQ(holders, 1u);
  EXPECT_TRUE(serializer.topFilter()->hasFilterMsg());

  serializer.releaseFilterMsg();
  EXPECT_FALSE(serializer.topFilter()->hasFilterMsg());
  ASSERT_NE(serializer.getFilterMsg(), nullptr);
  EXPECT_EQ(serializer.getFilterMsg()->SerializeAsString(), bytes);
}

TEST(FilterClasses, AListSendsAnyOperatorButAllAsOne) {
  // 1 is the operator that asks for all; 0, 2 and 7 must each come out as MUST_PASS_ONE.
  for (const uint32_t opType : {0u, 1u, 2u, 7u}) {
    std::vector<std::unique_ptr<VektCFilter>> children;
    const std::string call = "KeyOnlyFilter()";
    // Each round needs a fresh child, as the vector is moved into the list.
    children.push_back(VektCFilter::extractFilter(call.data(), call.size(), 0));
    FilterList list(opType, std::move(children));
    FilterListProto message;
    ASSERT_TRUE(message.ParseFromString(list.getFilterMsg()->serializedstate()));
    // The accessor ends in an underscore because operator is a C++ keyword.
    EXPECT_EQ(message.operator_(),
              opType == 1 ? FilterListProto::MUST_PASS_ALL : FilterListProto::MUST_PASS_ONE);
    EXPECT_EQ(message.filters_size(), 1);
  }
  // A list without children is no error; its message carries the operator alone.
  FilterList empty(FilterList::kMustPassAll, {});
  EXPECT_EQ(ProtocDecode("FilterListProto", empty.getFilterMsg()->serializedstate()),
            "operator: MUST_PASS_ALL\n");
}

}  // namespace
}  // namespace vekt::fs
