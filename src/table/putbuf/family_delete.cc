/*
 * Serialises an empty root document on first use and hands out a view of the kept bytes.
 */
#include "table/putbuf/family_delete.h"

#include <string>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/rowcol/encoder.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void AppendTo(void* out, const char* bytes, size_t len) {
  static_cast<std::string*>(out)->append(bytes, len);
}

std::string Build() {
  Arena arena;
  Document* root = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  TimeAndUniq reference;
  reference.Set(1, 0);
  root->SetUpdateTime(reference);
  root->SetDeleteTime(reference);
  root->SortChildren();
  std::string bytes;
  RowColEncoder encoder;
  encoder.Init(&AppendTo, &bytes, 0, false, /*isJson=*/true, false, nullptr);
  encoder.SetJsonDoc(root);
  if (encoder.SerializeJsonDoc(static_cast<RowIndexInfo*>(nullptr)) != 0) {
    VEKT_TRACE(Client, Err, "Serialize failed for family delete\n");
    // Returning a new string drops whatever the sink had already appended, so no partial document
    // gets out. The empty result is kept like a good one: later calls do not build again.
    return {};
  }
  return bytes;
}

}  // namespace

std::string_view FamilyDeleteDocument() {
  // Never destroyed: a flusher may still read it while the process exits.
  static const std::string* const document = new std::string(Build());
  // The view stays valid because the string is neither changed nor freed.
  return *document;
}

}  // namespace vekt::fs
