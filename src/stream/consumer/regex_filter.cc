/*
 * Builds a scanner's row filter as messages nested in serialized form. The pattern goes into a
 * regex comparator, the comparator into a row filter, and the row filter into a FilterMsg under a
 * class id. With a blacklist, two such filters are wrapped once more in a list that a row must
 * pass as a whole.
 */
#include "stream/consumer/regex_filter.h"

#include <string>

#include "proto/dbfilters.pb.h"
#include "table/scan/scanner.h"

namespace vekt::fs {
namespace {

// Class ids that the table service knows the filters and comparators by.
constexpr char kRegexComparatorId[] = "e2d7ba40";
constexpr char kRowFilterId[] = "469dbd04";
constexpr char kFilterListId[] = "a42ebf64";

}  // namespace

void PopulateFilterMsgWithRegex(StringRef pattern, const CompareOpProto& compareOp,
                                FilterMsg* outFilterMsg) {
  RegexStringComparatorProto regexcomp;
  regexcomp.set_pattern(std::string(pattern.view()));
  regexcomp.set_isutf8(true);

  RowFilterProto rowFilter;
  FilterComparatorProto* filterComparator = rowFilter.mutable_filtercomparator();
  filterComparator->set_compareop(compareOp);
  ComparatorProto* comparator = filterComparator->mutable_comparator();
  comparator->set_name(kRegexComparatorId);
  // The comparator travels as plain bytes, so the name set beside it is what tells the reader how
  // to parse them; change the two together.
  comparator->set_serializedcomparator(regexcomp.SerializeAsString());

  outFilterMsg->set_id(kRowFilterId);
  outFilterMsg->set_serializedstate(rowFilter.SerializeAsString());
}

void SetRegexFilter(Scanner* scanner, const StringRef& regexToUse,
                    const StringRef& regexBlacklist) {
  FilterMsg filterMsg;
  PopulateFilterMsgWithRegex(regexToUse, EQUAL, &filterMsg);
  // Without a blacklist the single filter is enough and no list is built.
  if (regexBlacklist.size() == 0) {
    scanner->set_filter(filterMsg);
    return;
  }
  FilterMsg blistFilterMsg;
  PopulateFilterMsgWithRegex(regexBlacklist, NOT_EQUAL, &blistFilterMsg);
  FilterListProto filterList;
  // A key that matches both expressions passes the EQUAL filter but fails the NOT_EQUAL one, so
  // the list drops it.
  filterList.set_operator_(FilterListProto::MUST_PASS_ALL);
  *filterList.add_filters() = blistFilterMsg;
  *filterList.add_filters() = filterMsg;
  FilterMsg resultFilter;
  resultFilter.set_id(kFilterListId);
  resultFilter.set_serializedstate(filterList.SerializeAsString());
  scanner->set_filter(resultFilter);
}

}  // namespace vekt::fs
