#pragma once

#include <deque>
#include <vector>

#include "base/arena.h"
#include "format/document/document.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs {

// The row index of a large document, filled by one write: places, more than kRowIndexInterval
// apart, at which a reader can begin. Each is a map member outside every array, and not one itself.
class VEKT_EXPORT RowIndexInfo {
 public:
  // The writer's side. Every member is pushed before its record and popped after it.
  void SaveHeader(const Document& root);
  void PushAndSave(const DocKeyValue* node, uint32_t offset, const DocumentSerializeContext& ctx);
  void Pop() { qualifierChain_.pop_back(); }

  void printRowIdx() const;

  // The path of each entry, its keys joined by zero bytes. They ascend.
  std::vector<StringRef> rowIdxKeys_;
  std::vector<RowIndexEntry*> rowIdx_;
  RowIndexHeader rowIdxHeader;

 private:
  StringRef getStackKey(const DocKeyValue& node);

  std::vector<const DocKeyValue*> qualifierChain_;  // Outermost first.
  std::deque<RowIndexEntry> entries_;
  Arena arena_{ArenaDbg::TagRowIndexInfo};
  uint32_t saveAfterOffset_ = 0;
};

// The times that `info` records, as a reader sees them in a node that inherits `parent`.
TimeDescriptor TimesFromRowIndex(const RowIndexNodeInfo& info, const TimeAndUniq& parent = {});

// A dotted path in the form of a row-index key. The caller frees it with ReleaseMem.
VEKT_EXPORT void convertToComparable(const char* input, uint32_t len, StringRef* outKey);

}  // namespace vekt::fs
