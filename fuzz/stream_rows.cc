// A stream's message rows as the consumer reads them (stream/consumer/decode): a row handed over
// as it is, or cut out of a fetch reply whose rows, key lengths, family ids and lengths come from
// the input, read into its messages and, for a change topic, each message value turned into its
// change record's text; and change values framed to fit, whose change and row bytes are the
// input's. Whatever arrives, a refused row keeps no messages, every key, value and
// header of an accepted one lies inside the row or its arena, and a value is either left as it
// was, emptied, or one NUL-free object.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "file/inode/inode_tab.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "stream/consumer/decode/cdc_decoder.h"
#include "stream/consumer/decode/message_decoder.h"
#include "table/admin/table_schema.h"
#include "table/document/cf_id_path_map.h"
#include "table/scan/scan_batch.h"
#include "table/tablet/table_state.h"

using namespace vekt::fs;

namespace {

// A stream table's families: the messages at the root of the first, and a nested one.
const JsonFamilyMaps& Maps() {
  static const JsonFamilyMaps* const maps = [] {
    auto* m = new JsonFamilyMaps;
    m->idToPath = {{1, ""}, {2, "a"}, {3, "a.b"}};
    m->pathToId = {{"", 1}, {"a", 2}, {"a.b", 3}};
    m->sortedIds = {1, 2, 3};
    return m;
  }();
  return *maps;
}

TableState& StreamTable() {
  static InodeTab itab;
  static std::vector<InodeRef> held;
  static TableState* const table = [] {
    AttrMsg attr;
    attr.set_type(FTKvstore);
    attr.set_subtype(FSTKvTable);
    held.push_back(itab.CreateOrUpdate({7, 17, 1}, attr, {.isTable = true}));
    auto* state = new TableState(*held.back(), nullptr, nullptr);
    TableAttr attrs;
    attrs.set_isrunneltable(true);
    state->setTableAttr(attrs);
    return state;
  }();
  return *table;
}

bool g_cdc = false;

bool Within(const void* p, size_t n, const char* begin, size_t size) {
  const char* c = static_cast<const char*>(p);
  return n == 0 || (c >= begin && n <= size && c - begin <= static_cast<ptrdiff_t>(size - n));
}

volatile uint8_t g_sink = 0;

void Touch(const BinaryValue& v) {
  for (uint32_t i = 0; i < v.len; ++i) g_sink = g_sink + v.data[i];
}

// Each message value turned into its change record's text: left as it was, emptied, or one
// NUL-free object.
void Convert(Arena* arena, ScannedRow* row) {
  static IdToJsonPath paths{{1, ""}, {2, "a"}, {3, "a.b"}};
  static IdToJsonPath names{{1, "default"}, {2, "cf2"}, {3, "cf3"}};
  static CfIdPathMap pathMap(false, &paths);
  static CfIdPathMap nameMap(false, &names);
  std::vector<BinaryValue> before(row->stream.valueBinaryValues,
                                  row->stream.valueBinaryValues + row->stream.numMsgs);
  (void)DecodeCDCRecord(arena, row, {.cfIdMapJsonPath = &pathMap, .cfIdMapCfName = &nameMap});
  for (int i = 0; i < row->stream.numMsgs; ++i) {
    const BinaryValue& now = row->stream.valueBinaryValues[i];
    if (now.data == before[i].data && now.len == before[i].len) continue;
    if (now.len == 0) continue;
    const std::string_view text(reinterpret_cast<const char*>(now.data), now.len);
    FUZZ_CHECK(text.size() >= 2 && text.front() == '{' && text.back() == '}');
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  }
}

// The consumer's decoders, with the table's maps at hand rather than from a schema refresh.
int Decode(TableState&, Arena* arena, ScannedRow* row) {
  const int err = DecodeStreamRow(Maps(), arena, row);
  if (err == 0 && g_cdc) Convert(arena, row);
  return err;
}

// Change values framed to fit: the change's bytes and the row's bytes cut from the input.
void Changes(FuzzedDataProvider& control, const std::string& bytes) {
  FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::unique_ptr<uint8_t[]>> values;
  std::vector<BinaryValue> fields;
  for (int n = control.ConsumeIntegralInRange(1, 3); n > 0; --n) {
    const std::string raw = in.ConsumeRandomLengthString(512);
    const std::string crow = in.ConsumeRandomLengthString(2048);
    std::string value(8, '\0');
    for (int i = 0; i < 4; ++i) {
      value[i] = static_cast<char>(raw.size() >> (8 * i));
      value[4 + i] = static_cast<char>(crow.size() >> (8 * i));
    }
    value += raw + crow;
    // Exactly the value's size, so that a read past it is caught.
    values.push_back(std::make_unique<uint8_t[]>(value.size()));
    std::memcpy(values.back().get(), value.data(), value.size());
    fields.push_back({values.back().get(), static_cast<uint32_t>(value.size())});
  }
  ScannedRow row;
  row.stream.numMsgs = static_cast<int>(fields.size());
  row.stream.valueBinaryValues = fields.data();
  Arena arena;
  Convert(&arena, &row);
}

// What a decoded row hands the application lies inside the row's bytes or its arena.
void Check(const ScannedRow& row, int err) {
  const MessageRowFields& m = row.stream;
  if (err != 0) {
    FUZZ_CHECK(m.numMsgs == 0);
    return;
  }
  FUZZ_CHECK(m.numMsgs >= 0);
  FUZZ_CHECK(Within(m.topic.data(), m.topic.size(), row.data, row.keyLength));
  for (int i = 0; i < m.numMsgs; ++i) {
    Touch(m.keyBinaryValues[i]);
    Touch(m.valueBinaryValues[i]);
    const StreamsRecordHeaders& headers = m.headersArray[i];
    FUZZ_CHECK(headers.numHeaders >= 0);
    for (int h = 0; h < headers.numHeaders; ++h) {
      Touch(headers.headers[h].hKey);
      Touch(headers.headers[h].hVal);
    }
  }
}

// One row as the scanner hands it over: the key, then one family of the rest's bytes.
void OneRow(FuzzedDataProvider& control, const std::string& key, const std::string& family) {
  const std::string bytes = key + family;
  const auto data = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(data.get(), bytes.data(), bytes.size());
  int id = control.PickValueInArray({1, 1, 1, 2, 0, -1});
  int length = static_cast<int>(family.size());
  if (control.ConsumeIntegralInRange(0, 7) == 0) length = control.ConsumeIntegral<int>();
  ScannedRow row;
  row.data = data.get();
  row.keyLength = key.size();
  row.rowLength = family.size();
  row.fIds = &id;
  row.fLengths = &length;
  row.families = control.ConsumeIntegralInRange(0, 7) == 0 ? 0 : 1;
  if (control.ConsumeIntegralInRange(0, 7) == 0) row.err = EIO;
  Arena arena;
  Check(row, Decode(StreamTable(), &arena, &row));
}

// Rows of a fetch reply over the bytes of one or more rows laid end to end.
void Reply(FuzzedDataProvider& control, const std::string& key, const std::string& family) {
  ScanResponse reply;
  std::string data;
  for (int r = control.ConsumeIntegralInRange(1, 3); r > 0; --r) {
    ScanRow& row = *reply.add_rows();
    row.set_keylength(control.ConsumeIntegralInRange(0, 3) == 0
                          ? control.ConsumeIntegral<uint32_t>()
                          : key.size());
    FamilyValueIndex& value = *row.add_values();
    value.set_id(control.PickValueInArray({1, 1, 2, 0}));
    value.set_length(control.ConsumeIntegralInRange(0, 3) == 0 ? control.ConsumeIntegral<uint32_t>()
                                                               : family.size());
    data += key + family;
  }
  ScanBatch batch;
  batch.bytes.data = std::make_unique<uint8_t[]>(data.size() + 1);
  std::memcpy(batch.bytes.data.get(), data.data(), data.size());
  batch.bytes.capacity = batch.bytes.length = data.size();
  if (PopulateFetchedRows(batch, reply, StreamTable(), {.decoder = Decode}, true) != 0) {
    FUZZ_CHECK(batch.rows.empty());
    return;
  }
  for (const ScannedRow& row : batch.rows) Check(row, row.err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider in(input, size);
  const std::string key = in.ConsumeRandomLengthString(256);
  const std::string controlBytes = in.ConsumeRandomLengthString(32);
  const std::string family = in.ConsumeRemainingBytesAsString();
  FuzzedDataProvider control(reinterpret_cast<const uint8_t*>(controlBytes.data()),
                             controlBytes.size());
  g_cdc = control.ConsumeBool();
  if (g_cdc && control.ConsumeIntegralInRange(0, 3) == 0) {
    Changes(control, family);
  } else if (control.ConsumeBool()) {
    Reply(control, key, family);
  } else {
    OneRow(control, key, family);
  }
  return 0;
}
