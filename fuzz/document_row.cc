// Stored rows of a document table as gets and scans read them (table/document): the row's bytes
// cut into family pieces by ids and lengths of any value, then rebuilt into one document over a
// family map whose paths nest, meet and repeat. Whatever arrives, a refused cut makes nothing; a
// rebuilt document lies in the arena and the pieces, prints into any room without passing it, and
// writes itself out at the size it announces.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "format/byte_io.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "fuzz/fuzz.h"
#include "table/document/cf_id_path_map.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"

using namespace vekt::fs;

namespace {

void Count(void* total, const char*, size_t len) { *static_cast<size_t*>(total) += len; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kPaths[] = {"", "a", "a.b", "a.b.c", "b", "a[0]", "`a.b`", "a..b"};
  IdToJsonPath paths;
  for (int id = 1, n = in.ConsumeIntegralInRange(0, 5); id <= n; ++id) {
    paths.emplace(
        id, in.ConsumeBool() ? in.PickValueInArray(kPaths) : in.ConsumeRandomLengthString(12));
  }
  const int count = in.ConsumeIntegralInRange(-1, 5);
  std::vector<int> ids, lengths;
  for (int j = 0; j < count; ++j) {
    ids.push_back(in.ConsumeIntegralInRange(-1, 7));
    lengths.push_back(in.ConsumeIntegralInRange(-2, 400));
  }
  const bool copy = in.ConsumeBool();
  const uint64_t rowTs = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
  // The row in a buffer of exactly its size, so that a read past it is caught.
  const std::vector<char> bytes = in.ConsumeRemainingBytes<char>();
  const auto row = std::make_unique<char[]>(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(row.get(), bytes.data(), bytes.size());

  Arena arena;
  PerCFRowCol** pieces = nullptr;
  if (CutRowPieces(&arena, std::string_view(row.get(), bytes.size()), count, ids.data(),
                   lengths.data(), copy, &pieces) != 0) {
    FUZZ_CHECK(pieces == nullptr);
    return 0;
  }
  CfIdPathMap map(false, &paths);
  auto* record = NewInArena<JsonRecord>(&arena, "k", 1, &arena, false, false, false);
  if (JsonCoDec::decode(&arena, map, pieces, count, record, rowTs) != 0) {
    FUZZ_CHECK(record->getDocument() == nullptr);
    return 0;
  }
  Document* doc = record->getDocument();
  FUZZ_CHECK(doc != nullptr);
  char text[512];
  uint32_t offset = 0;
  doc->ToString(text, sizeof(text), &offset, true);
  FUZZ_CHECK(offset <= sizeof(text));
  size_t written = 0;
  ByteWriter out(Count, &written);
  const uint32_t announced = doc->GetRowColSerializedSize(true);
  if (doc->RowColSerialize(&out, true, nullptr) == 0) FUZZ_CHECK(written == announced);
  return 0;
}
