/*
 * Gives the members of a merged map one common numbering, and checks that such numbers are unique
 * within a map. The merge keeps one sorted queue per version and repeatedly numbers the best front
 * element; members still unassigned follow, and then the cached size is dropped. The printing
 * functions show the input of the merge for diagnosis.
 */
#include "format/document/field_order.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "format/document/diagnostic_text.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

// Read as signed, 0xFFFFFFFF is -1 and sorts before 0.
int32_t OrderOf(const PerElemInfo& elem) { return static_cast<int32_t>(elem.orderOfField); }

bool ComesFirst(const PerElemInfo& a, const PerElemInfo& b) {
  const int64_t created = a.createTime->Cmp(*b.createTime);
  return created != 0 ? created < 0 : OrderOf(a) < OrderOf(b);
}

void PrintInput(std::span<const DocInfo> versions) {
  for (size_t i = 0; i < versions.size(); ++i) {
    printf("docinfo[%zu] numelems %u\n", i, versions[i].numElems);
    for (uint32_t j = 0; j < versions[i].numElems; ++j) {
      const PerElemInfo& elem = versions[i].elems[j];
      printf("elem[%d], index %u, fieldOrder %u\n", j, elem.index, elem.orderOfField);
    }
  }
  fflush(stdout);
}

}  // namespace

void UpdateAndMergeOrderOfField(Arena* arena, Document* mDoc, DocInfo* docInfo, uint32_t numDocs) {
  if (printJsonDocs) PrintInput({docInfo, numDocs});
  using Queue = std::span<PerElemInfo>;
  const std::span<Queue> queues = NewArrayInArena<Queue>(arena, numDocs);
  for (uint32_t i = 0; i < numDocs; ++i) {
    queues[i] = {docInfo[i].elems, docInfo[i].numElems};
    std::ranges::sort(queues[i], {},
                      [](const PerElemInfo& elem) { return std::pair(OrderOf(elem), elem.index); });
  }

  uint32_t order = 0;
  while (true) {
    Queue* first = nullptr;
    // Only the fronts compete, so a version's own order holds against time: with x created at 9
    // before y at 2 in one version, and z at 5 in another, the result is z, x, y. On a full tie
    // the earlier version wins.
    for (Queue& queue : queues) {
      if (queue.empty()) continue;
      if (first == nullptr || ComesFirst(queue.front(), first->front())) first = &queue;
    }
    if (first == nullptr) break;
    mDoc->GetKeyValueAtIndex(first->front().index)->setOrderOfField(order++);
    *first = first->subspan(1);
  }
  for (DocKeyValue* member : mDoc->children()) {
    if (member->getOrderOfField() == kUnassignedOrder) member->setOrderOfField(order++);
  }
  // Record heads contain the order, so their size may have changed.
  mDoc->InvalidateCachedSize();
}

// Returns 1 if a map at any depth has the same order twice: 0, 2, 5 passes and 0, 2, 2 does not.
// Arrays are searched for nested maps, but the orders of their elements are not compared.
int Document::ValidateOrderOfField(const Document* doc) {
  if (doc == nullptr) return 0;
  std::vector<uint32_t> orders;
  for (const DocKeyValue* child : doc->children()) {
    if (ValidateOrderOfField(child->GetContainer()) != 0) return 1;
    if (!doc->IsArray()) orders.push_back(child->getOrderOfField());
  }
  std::ranges::sort(orders);
  return std::ranges::adjacent_find(orders) != orders.end();
}

void DocInfo::ToString(char* buf, uint32_t len, uint32_t* offset) const {
  DiagnosticText text(buf, len, offset);
  if (!text.HasRoomToBegin()) return;
  text.Append("maxNumElems:%d, numElems:%u", maxNumElems, numElems);
  if (numElems == 0 || maxNumElems == 0) return;
  if (elems == nullptr) return text.Append("elems:NULL\n");
  for (uint32_t j = 0; j < numElems; ++j) {
    text.Append("\n\telem[%d], index %u, fieldOrder %u\n", j, elems[j].index,
                elems[j].orderOfField);
  }
}

}  // namespace vekt::fs
