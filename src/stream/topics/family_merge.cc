/*
 * Merges two family lists in one pass with a cursor on each, taking the lower id next. Where both
 * lists have an id, the caller's name and path win. A list of unknown order has to go through
 * SortFamilyList first, since the pass compares only the two families under the cursors.
 */
#include "stream/topics/family_merge.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Returns before building the text, so the string is not put together while the trace is off.
void TraceAdded(const ColumnFamily& n, const char* from) {
  if (!VEKT_TRACE_ON(StreamsClient, Debug)) return;
  const std::string text = "add cf name(" + n.name() + ") jpath(" + n.jsonpath() + ") id(" +
                           std::to_string(n.id()) + ") " + from;
  VEKT_TRACE(StreamsClient, Debug, "%s", text.c_str());
}

// `source` as it is, path included when it has one.
void AddWhole(const ColumnFamily& source, const char* from, RunnelTopicMetaEntryTag* newTag) {
  ColumnFamily& n = *newTag->add_srccolumnfamilymap();
  n.set_name(source.name());
  n.set_id(source.id());
  if (source.has_jsonpath()) n.set_jsonpath(source.jsonpath());
  TraceAdded(n, from);
}

}  // namespace

bool MergeColumnFamily(std::span<const ColumnFamily> cfListA, const RunnelTopicMetaEntryTag& mtTagB,
                       RunnelTopicMetaEntryTag* newTag) {
  newTag->Clear();
  const auto& listB = mtTagB.srccolumnfamilymap();
  bool changed = false;
  size_t a = 0;
  int b = 0;
  while (a < cfListA.size() && b < listB.size()) {
    const ColumnFamily& fa = cfListA[a];
    const ColumnFamily& fb = listB.Get(b);
    // With both lists ascending, this id cannot turn up later in the tag, so the family is new.
    // Ids 1 and 3 offered against 2 and 3 stored give 1, 2, 3; if the name of 3 is the same, only
    // 1 sets changed.
    if (fa.id() < fb.id()) {
      AddWhole(fa, "from list", newTag);
      changed = true;
      ++a;
    } else if (fa.id() == fb.id()) {
      ColumnFamily& n = *newTag->add_srccolumnfamilymap();
      n.set_id(fa.id());
      n.set_name(fa.name());
      if (fa.name() != fb.name()) {
        changed = true;
        if (VEKT_TRACE_ON(StreamsClient, Debug)) {
          const std::string text = "cf change name from " + fb.name() + " to " + fa.name();
          VEKT_TRACE(StreamsClient, Debug, "%s", text.c_str());
        }
      }
      if (fa.has_jsonpath() || fb.has_jsonpath()) n.set_jsonpath(fa.jsonpath());
      TraceAdded(n, "from list and tag");
      ++a;
      ++b;
    } else {
      AddWhole(fb, "from tag", newTag);
      ++b;
    }
  }
  // At most one of the two closing loops has work. What remains of the caller's list is new to the
  // topic; what remains of the tag is only kept.
  for (; a < cfListA.size(); ++a) {
    AddWhole(cfListA[a], "from list", newTag);
    changed = true;
  }
  for (; b < listB.size(); ++b) AddWhole(listB.Get(b), "from tag", newTag);
  return changed;
}

int SortFamilyList(std::span<const ColumnFamily> families, std::vector<ColumnFamily>* sorted) {
  sorted->assign(families.begin(), families.end());
  std::stable_sort(sorted->begin(), sorted->end(),
                   [](const ColumnFamily& x, const ColumnFamily& y) { return x.id() < y.id(); });
  // Sorting has put equal ids side by side, so comparing neighbours is enough: 7, 3, 7 becomes 3,
  // 7, 7 and ends in EINVAL. An empty list passes.
  for (size_t i = 1; i < sorted->size(); ++i) {
    if ((*sorted)[i - 1].id() == (*sorted)[i].id()) return EINVAL;
  }
  return 0;
}

}  // namespace vekt::fs
