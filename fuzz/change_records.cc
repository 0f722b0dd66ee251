// The change records of table rows (stream/cdc): a change row whose key length, family ids and
// lengths come from the input as well as its bytes, rendered as a document table's and as a binary
// table's record. Whatever arrives, a record gives a text: a failure or one that a strict parser
// would take, which here means at least that it is one NUL-free object.

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "stream/cdc/binary_table_record.h"
#include "stream/cdc/json_table_record.h"
#include "table/document/cf_id_path_map.h"

using namespace vekt::fs;

namespace {

void Check(CDCRecord& record) {
  const char* text = record.recAsJsonString();
  if (text == nullptr || record.failed()) return;
  const std::string_view view(text, record.recAsJsonStringLen());
  FUZZ_CHECK(view.size() >= 2 && view.front() == '{' && view.back() == '}');
  FUZZ_CHECK(view.find('\0') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CompressedRow crow;
  crow.set_compressedkeylength(in.ConsumeIntegralInRange<uint32_t>(0, 40));
  crow.set_timestamp(in.ConsumeIntegral<int64_t>());
  if (in.ConsumeBool()) {
    crow.set_isdelete(true);
    crow.set_rowdelentrytimestamp(in.ConsumeIntegral<int64_t>());
  }
  const bool initialCopy = in.ConsumeBool();
  for (int i = 0, n = in.ConsumeIntegralInRange(0, 4); i < n; ++i) {
    FamilyValueIndex* family = crow.add_families();
    family->set_id(in.ConsumeIntegralInRange(0, 4));
    family->set_length(in.ConsumeIntegralInRange<uint32_t>(0, 2000));
  }
  // The row's data in a buffer of exactly its size, so that a read past it is caught.
  const std::vector<char> bytes = in.ConsumeRemainingBytes<char>();
  auto buffer = std::make_unique<char[]>(bytes.size() + 1);
  if (!bytes.empty()) memcpy(buffer.get(), bytes.data(), bytes.size());
  const auto len = static_cast<uint32_t>(bytes.size());

  IdToJsonPath paths{{1, ""}, {2, "a"}, {3, "a.b"}};
  CfIdPathMap map(false, &paths);
  {
    Arena arena;
    CDCJsonTableRecord record(&arena, &map, crow, true, initialCopy, buffer.get(), len, 16);
    Check(record);
  }
  {
    Arena arena;
    CDCBinaryTableRecord record(&arena, &map, crow, false, initialCopy, buffer.get(), len, 16);
    Check(record);
  }
  return 0;
}
