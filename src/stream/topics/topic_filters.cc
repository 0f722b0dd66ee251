/*
 * Turns write conditions into filter messages made of an id, which names the kind of filter, and a
 * serialized state, which is that kind's own message. Comparators are nested inside the state in
 * the same way, as a name with serialized bytes. Since a finished filter is just such a message,
 * the union can wrap what the other builders produce, or another union.
 */
#include "stream/topics/topic_filters.h"

#include <string>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/rowcol/encoder.h"
#include "proto/dbfilters.pb.h"
#include "table/filter/filter_ids.h"

namespace vekt::fs {
namespace {

void RowPrinter(void* arg, const char* str, size_t len) {
  // Appends, so that output handed over in several pieces adds up to one string.
  static_cast<std::string*>(arg)->append(str, len);
}

}  // namespace

void BuildFilterForDocExistence(FilterMsg* filter, bool ifExists, int /*familyId*/) {
  filter->Clear();
  RowFilterProto row;
  FilterComparatorProto& compare = *row.mutable_filtercomparator();
  // The null comparator is equal exactly when the row is absent.
  compare.set_compareop(ifExists ? NOT_EQUAL : EQUAL);
  compare.set_comparatormode(CMP_VALUE);
  ComparatorProto& comparator = *compare.mutable_comparator();
  comparator.set_name(FilterIdText(kNullComparatorId));
  comparator.set_serializedcomparator(NullComparatorProto().SerializeAsString());
  filter->set_id(FilterIdText(kRowFilterId));
  filter->set_serializedstate(row.SerializeAsString());
}

void BuildFilterForLongValueMatch(FilterMsg* filter, CompareOpProto op, int familyId,
                                  StringRef fieldName, int64_t lvalue, Arena* arena) {
  Document* reference = Document::Alloc(arena, true, false);
  // For an lvalue of 7 the reference is {"X": 7}; the name of the field tested goes into the
  // condition below, not in here.
  reference->set(StringRef("X"), lvalue);
  std::string encoded;
  RowColEncoder encoder;
  encoder.Init(&RowPrinter, &encoded, 0, false, true, false, nullptr);
  encoder.SetArenaAndCreateJsonDoc(arena);
  encoder.SetJsonDoc(reference);
  (void)encoder.SerializeJsonDoc(static_cast<RowIndexInfo*>(nullptr));

  BinaryComparatorProto binary;
  binary.set_comparable(encoded);
  ConditionFilterProto condition;
  condition.set_familyid(familyId);
  condition.set_fieldpath(fieldName.data(), fieldName.size());
  FilterComparatorProto& compare = *condition.mutable_filtercomparator();
  compare.set_compareop(op);
  compare.mutable_comparator()->set_name(FilterIdText(kDocumentValueComparatorId));
  compare.mutable_comparator()->set_serializedcomparator(binary.SerializeAsString());
  filter->set_id(FilterIdText(kDocumentConditionFilterId));
  filter->set_serializedstate(condition.SerializeAsString());
}

void BuildFilterUnion(FilterMsg* dfilter, const FilterMsg& sfilter1, const FilterMsg& sfilter2) {
  // The target is cleared before the members are copied, so it must not be one of them.
  dfilter->Clear();
  FilterListProto list;
  // MUST_PASS_ONE makes the list an "or", for example "the row is absent, or its field compares
  // so".
  list.set_operator_(FilterListProto::MUST_PASS_ONE);
  *list.add_filters() = sfilter1;
  *list.add_filters() = sfilter2;
  dfilter->set_id(FilterIdText(kFilterListId));
  dfilter->set_serializedstate(list.SerializeAsString());
}

}  // namespace vekt::fs
