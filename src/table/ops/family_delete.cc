#include "table/ops/family_delete.h"

#include <string>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/rowcol/encoder.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void AppendTo(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

std::string Build() {
  Arena arena;
  Document* root = Document::Alloc(&arena, true, false);
  root->SetUpdateTimeValid();
  root->SetDeleteTimeValid();
  root->SortChildren();
  std::string bytes;
  RowColEncoder encoder;
  encoder.Init(AppendTo, &bytes, 0, false, true, false, nullptr);
  encoder.SetArenaAndCreateJsonDoc(&arena);
  encoder.SetJsonDoc(root);
  bytes.reserve(static_cast<size_t>(encoder.JsonDocGetSerializedSize()));
  if (encoder.SerializeJsonDoc(nullptr) != 0) {
    VEKT_TRACE(Client, Err, "Serialize failed for family delete\n");
  }
  return bytes;
}

}  // namespace

std::string_view JsonFamilyDeleteMarker() {
  // Never destroyed: a thread may still send it as the process ends.
  static const std::string* const marker = new std::string(Build());
  return *marker;
}

}  // namespace vekt::fs
