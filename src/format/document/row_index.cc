/*
 * Builds a sparse index of key paths and offsets while a document is serialised, and carries the
 * root's times into the index header and back. PushAndSave is handed the nodes on the way down and
 * depends on qualifierChain_ holding exactly the node's ancestors, outermost first; both the key
 * and the saved times are taken from that chain.
 */
#include "format/document/row_index.h"

#include <algorithm>
#include <cstdio>

#include "format/document/document_reader.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

void SaveTime(const TimeAndUniq* time, RowTime* to) {
  to->set_time(time->time_);
  to->set_uniq(time->uniq_);
}

TimeAndUniq LoadTime(const RowTime& time) { return {time.time(), time.uniq()}; }

void SaveTimes(const TimeDescriptor& times, RowIndexNodeInfo* to) {
  SaveTime(times.GetCreateTime(), to->mutable_createtime());
  SaveTime(times.GetUpdateTime(), to->mutable_updatetime());
  SaveTime(times.GetDeleteTime(), to->mutable_deletetime());
}

void SaveRoot(const Document& root, RowIndexHeader* to) {
  SaveTime(root.GetRowTs(), to->mutable_baserowtime());
  SaveTimes(root.times(), to->mutable_rootinfo());
  to->mutable_rootinfo()->set_hasdeletes(root.HasDeletes());
}

void PrintTimes(const RowIndexNodeInfo& info) {
  printf("u=%lx.%x, d=%lx.%x, c=%lx.%x", info.updatetime().time(), info.updatetime().uniq(),
         info.deletetime().time(), info.deletetime().uniq(), info.createtime().time(),
         info.createtime().uniq());
}

}  // namespace

void RowIndexInfo::SaveHeader(const Document& root) { SaveRoot(root, &rowIdxHeader); }

void RowIndexInfo::PushAndSave(const DocKeyValue* node, uint32_t offset,
                               const DocumentSerializeContext& ctx) {
  // An entry is made only when the offset has moved more than the interval since the last one.
  // Arrays, nodes below them and nodes with an empty key are passed over.
  if (offset - saveAfterOffset_ > kRowIndexInterval && !ctx.isArrayInDocPath_ &&
      node->GetType() != FIELD_TYPE_ARRAY && !node->key().empty()) {
    RowIndexEntry& entry = entries_.emplace_back();
    entry.set_offset(offset);
    // The node's own times come first, then those of its ancestors from the top: an entry for
    // a.b.c holds c, a, b, although its key reads a, b, c.
    SaveTimes(node->times(), entry.add_ancestorsinfo());
    for (const DocKeyValue* ancestor : qualifierChain_) {
      SaveTimes(ancestor->times(), entry.add_ancestorsinfo());
    }
    // Keeps the address of the entry, so entries_ must not move its elements as it grows.
    rowIdx_.push_back(&entry);
    rowIdxKeys_.push_back(getStackKey(*node));
    saveAfterOffset_ = offset;
  }
  qualifierChain_.push_back(node);
}

StringRef RowIndexInfo::getStackKey(const DocKeyValue& node) {
  // The names a, bc and d take 1 + (1 + 1) + (2 + 1) = 6 bytes, one zero byte after each ancestor
  // and none at the end.
  size_t size = node.GetKeyLen();
  for (const DocKeyValue* ancestor : qualifierChain_) size += ancestor->GetKeyLen() + 1;
  char* const key = arena_.Allocate(size);
  char* end = key;
  for (const DocKeyValue* ancestor : qualifierChain_) {
    end = std::copy_n(ancestor->GetKey(), ancestor->GetKeyLen(), end);
    *end++ = '\0';
  }
  std::copy_n(node.GetKey(), node.GetKeyLen(), end);
  return {key, size};
}

void RowIndexInfo::printRowIdx() const {
  for (size_t i = 0; i < rowIdx_.size(); ++i) {
    const StringRef key = rowIdxKeys_[i];
    printf(" Entry %zu - key: ", i);
    fwrite(key.data(), 1, key.size(), stdout);
    printf(" (%zu) - offset %lu", key.size(), rowIdx_[i]->offset());
    // A caller's keys can do this, by repeating or by holding a zero byte.
    if (i > 0 && key <= rowIdxKeys_[i - 1]) printf(" OUT OF ORDER ");
    for (int j = 0; j < rowIdx_[i]->ancestorsinfo_size(); ++j) {
      printf("(%d: ", j);
      PrintTimes(rowIdx_[i]->ancestorsinfo(j));
      printf(") ");
    }
    printf("(root: basetime=%lx.%x, hasDeletes=%u, ", rowIdxHeader.baserowtime().time(),
           rowIdxHeader.baserowtime().uniq(), rowIdxHeader.rootinfo().hasdeletes());
    PrintTimes(rowIdxHeader.rootinfo());
    printf(", bs=%zu) \n", rowIdxHeader.ByteSizeLong());
  }
}

TimeDescriptor TimesFromRowIndex(const RowIndexNodeInfo& info, const TimeAndUniq& parent) {
  TimeDescriptor times;
  times.SetCreateTime(LoadTime(info.createtime()).ResolvedUnder(parent));
  times.SetUpdateTime(LoadTime(info.updatetime()).ResolvedUnder(parent));
  times.SetDeleteTime(LoadTime(info.deletetime()).ResolvedUnder(parent));
  return times;
}

// Gives a dotted path the form that getStackKey builds, so the two can be compared. An empty input
// gives a null key without allocating.
void convertToComparable(const char* input, uint32_t len, StringRef* outKey) {
  char* key = len == 0 ? nullptr : new char[len];
  std::replace_copy(input, input + len, key, '.', '\0');
  outKey->SetData(key, len);
}

int Document::ParseRowIndexHeaderFromRowCol(ByteReader* in, RowIndexHeader* header) {
  Document root(nullptr, true, false);
  DocumentSerializeContext ctx;
  (void)ParseDocHeader(&root, in, &ctx);
  SaveRoot(root, header);
  return 0;
}

// The reverse of SaveRoot, plus sorted_, which SaveRoot does not save.
void Document::ParseFromRowIndexHeader(const RowIndexHeader& header) {
  SetRowTs(LoadTime(header.baserowtime()));
  SetTimes(TimesFromRowIndex(header.rootinfo()));
  SetHasDeletes(header.rootinfo().hasdeletes());
  sorted_ = true;
}

}  // namespace vekt::fs
