// Scan replies cut into rows (table/scan `PopulateFetchedRows`): a reply message as it comes or
// laid out with lengths of any size, and row data of any length, for a table or a stream's table
// whose documents are expanded. Whatever arrives, a refused reply adds no row, and every row of
// an accepted one lies inside the block it points into.

#include "table/scan/scan_batch.h"

#include <cstring>
#include <memory>
#include <string>

#include "file/inode/inode_tab.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"

using namespace vekt::fs;

namespace {

TableState& TableOf(bool stream) {
  static InodeTab itab;
  static const auto make = [](uint32_t inode, bool isStream) {
    AttrMsg attr;
    attr.set_type(FTKvstore);
    attr.set_subtype(FSTKvTable);
    static std::vector<InodeRef> held;
    held.push_back(itab.CreateOrUpdate({7, inode, 1}, attr, {.isTable = true}));
    auto* state = new TableState(*held.back(), nullptr, nullptr);
    TableAttr attrs;
    attrs.set_isrunneltable(isStream);
    state->setTableAttr(attrs);
    return state;
  };
  static TableState* const table = make(16, false);
  static TableState* const streamTable = make(17, true);
  return stream ? *streamTable : *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider in(input, size);
  const bool stream = in.ConsumeBool();
  ScanResponse reply;
  if (in.ConsumeBool()) {
    const std::string message = in.ConsumeRandomLengthString(512);
    if (!reply.ParseFromString(message)) return 0;
  } else {
    const int rows = in.ConsumeIntegralInRange(0, 8);
    for (int r = 0; r < rows; ++r) {
      ScanRow& row = *reply.add_rows();
      row.set_keylength(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 16)
                                         : in.ConsumeIntegral<uint32_t>());
      for (int f = in.ConsumeIntegralInRange(0, 3); f > 0; --f) {
        FamilyValueIndex& value = *row.add_values();
        value.set_id(in.ConsumeIntegral<int32_t>());
        value.set_length(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                          : in.ConsumeIntegral<uint32_t>());
      }
    }
  }
  const std::string data = in.ConsumeRemainingBytesAsString();
  ScanBatch batch;
  batch.bytes.data = std::make_unique<uint8_t[]>(data.size() + 1);
  std::memcpy(batch.bytes.data.get(), data.data(), data.size());
  batch.bytes.capacity = batch.bytes.length = data.size();
  const int err = PopulateFetchedRows(batch, reply, TableOf(stream), {}, /*decompress=*/true);
  if (err != 0) {
    FUZZ_CHECK(batch.rows.empty());
    return 0;
  }
  FUZZ_CHECK(batch.numRows() == static_cast<uint32_t>(reply.rows_size()));
  const char* const begin = reinterpret_cast<const char*>(batch.buffer());
  const char* const end = begin + batch.bytes.capacity;
  volatile char sink = 0;
  for (const ScannedRow& row : batch.rows) {
    FUZZ_CHECK(row.data >= begin && row.keyLength + row.rowLength <= size_t(end - row.data));
    for (size_t i = 0; i < row.keyLength + row.rowLength; ++i) sink = sink + row.data[i];
  }
  return 0;
}
