// The text of a document table's change record, made from its stored row (decoded, then written),
// against RapidJSON's writer writing a DOM of the same JSON.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "base/arena.h"
#include "bench/support/compare.h"
#include "format/document/document.h"
#include "format/in_arena.h"
#include "proto/dbserver.pb.h"
#include "stream/cdc/json_table_record.h"
#include "table/document/cf_id_path_map.h"

namespace vekt::fs {
namespace {

// Builds one stored row in memory and times three things done with it. StoredRow serializes a
// document behind a row key and describes the bytes in a CompressedRow; CDCJsonTableRecord then
// reads both through the path map. One benchmark makes the record's JSON text, one has RapidJSON
// write a DOM parsed once from that same text, and one stops after decoding. The closing
// comparison uses only the first two, which count their bytes by the same text length.
void Append(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// Created, updated and deleted at once: a set.
void SetAllTimes(TimeDescriptor& node) {
  node.SetCreateTime({5000, 0});
  node.SetUpdateTime({5000, 0});
  node.SetDeleteTime({5000, 0});
}

void Add(Arena* arena, Document* doc, const std::string& name, DocValue* value) {
  DocKeyValue* node = DocKeyValue::Alloc(arena, doc->IsArray());
  // An array element takes its index from the child count before the append, so the first gets 0
  // and the name goes unused.
  if (doc->IsArray()) {
    node->SetArrayAbsIndexAndValue(doc->NumChild(), value);
  } else {
    // Callers pass short-lived strings, so the name's bytes are copied into the arena that holds
    // the node.
    node->SetKeyValue(CopyBytesToArena(arena, name.data(), name.size()),
                      static_cast<uint32_t>(name.size()), value);
  }
  SetAllTimes(*node);
  doc->AppendElement(node, true);
}

// A row of 64 fields: names, strings, longs, doubles and a nested map and array.
struct StoredRow {
  StoredRow() {
    Document* root = Document::Alloc(&arena, true, false);
    for (int i = 0; i < 64; ++i) {
      DocValue* value = DocValue::Alloc(&arena);
      const std::string name = "field_" + std::to_string(i);
      switch (i % 4) {
        case 0: {
          const std::string text = "value number " + std::to_string(i * 7919) + " of the row";
          value->SetUtf8(
              &arena, StringRef(CopyBytesToArena(&arena, text.data(), text.size()), text.size()));
          break;
        }
        case 1:
          // Widened before multiplying: i = 5 already gives 6172839455, too large for 32 bits.
          value->SetInt64(int64_t{i} * 1234567891);
          break;
        case 2:
          // Only i = 14 and 42 come out whole, as 2 and 6; the others have no finite decimal form.
          value->SetDouble(i / 7.0);
          break;
        default: {
          // This case sees i = 3, 7, 11 and so on, alternating map and array: 3 % 8 is 3, a map,
          // and 7 % 8 is 7, an array.
          Document* nested = Document::Alloc(&arena, false, i % 8 == 7);
          for (int j = 0; j < 4; ++j) {
            DocValue* inner = DocValue::Alloc(&arena);
            inner->SetInt64(j);
            Add(&arena, nested, "n" + std::to_string(j), inner);
          }
          value->SetContainer(nested);
        }
      }
      Add(&arena, root, name, value);
    }
    SetAllTimes(*root);
    root->SetRowTs({5000, 0});
    ByteWriter out(Append, &data);
    // The key is 10 bytes, the \3 and nine characters. It must be in place before serializing,
    // which appends the document after it.
    data = "\3row-key-1";
    if (root->RowColSerialize(&out, true, nullptr) != 0) data.clear();
    crow.set_compressedkeylength(10);
    crow.set_timestamp(5000);
    FamilyValueIndex* family = crow.add_families();
    // The same id as the entry in paths, which ties this family to its path.
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(data.size() - 10));
  }

  Arena arena;
  // Declared before map, which is constructed with its address.
  IdToJsonPath paths{{1, ""}};
  CfIdPathMap map{false, &paths};
  std::string data;
  CompressedRow crow;
};

std::string RecordText(StoredRow& row) {
  Arena arena;
  CDCJsonTableRecord record(&arena, &row.map, row.crow, true, false, row.data.data(),
                            static_cast<uint32_t>(row.data.size()), 3 * row.data.size() + 256);
  const char* text = record.recAsJsonString();
  // Copied out because the record and its arena end with this call; a null text becomes an empty
  // string, which both callers turn into a skipped run.
  return text != nullptr ? std::string(text, record.recAsJsonStringLen()) : "";
}

void BM_ChangeRecord(benchmark::State& state) {
  StoredRow row;
  const size_t size = RecordText(row).size();
  if (size == 0) state.SkipWithError("no record");
  for (auto _ : state) {
    // A new arena and record each time, so every iteration decodes the row again.
    Arena arena;
    CDCJsonTableRecord record(&arena, &row.map, row.crow, true, false, row.data.data(),
                              static_cast<uint32_t>(row.data.size()), 3 * row.data.size() + 256);
    benchmark::DoNotOptimize(record.recAsJsonString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ChangeRecord);

void BM_ChangeRecordRapidJson(benchmark::State& state) {
  StoredRow row;
  const std::string text = RecordText(row);
  rapidjson::Document dom;
  dom.Parse(text.data(), text.size());
  // An empty text is a parse error too, so a failed record also ends here.
  if (dom.HasParseError()) state.SkipWithError("no record");
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    dom.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  // Counts the parsed text's length, not the buffer's, to keep both rates on one base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChangeRecordRapidJson);

// The decoding alone, the part of the record's time that the writer has no counterpart for.
void BM_DecodeOnly(benchmark::State& state) {
  StoredRow row;
  for (auto _ : state) {
    Arena arena;
    CDCJsonTableRecord record(&arena, &row.map, row.crow, true, false, row.data.data(),
                              static_cast<uint32_t>(row.data.size()), 3 * row.data.size() + 256);
    // Asks for the decoded record only, so no text is requested here.
    benchmark::DoNotOptimize(record.jsonRecord());
  }
}
BENCHMARK(BM_DecodeOnly);

// The record, decoding included, at least half as fast as the writer.
const bench::Comparison kComparison("change record vs RapidJSON", "BM_ChangeRecord",
                                    "BM_ChangeRecordRapidJson", 0.5);

}  // namespace
}  // namespace vekt::fs
