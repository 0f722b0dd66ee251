// Change records of document-table rows: rows are documents serialised as the table stores them,
// decoded by the record. Seeded rows of every type of value, names and strings of every byte, are
// checked by a model of their record in Python and read by jq; the worked examples byte for byte.
#include "stream/cdc/json_table_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/document/document.h"
#include "format/document/json_record.h"
#include "proto/dbserver.pb.h"
#include "table/document/cf_id_path_map.h"
#include "tests/format/support.h"
#include "tests/stream/cdc/record_model.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;

// How an entry's times make it read: set (all three times equal), merged (updated after it was
// created) or deleted (updated and deleted at once, after it was created).
enum class Op : char { kSet = 's', kMerge = 'm', kDelete = 'd' };

// The merge and delete forms subtract 100 from an unsigned time, so `at` must be at least 100 for
// them; a set takes any time. A merge leaves the delete time as it was, so the node should be
// fresh.
void SetTimes(TimeDescriptor& node, Op op, uint64_t at) {
  switch (op) {
    case Op::kSet:
      node.SetCreateTime({at, 0});
      node.SetUpdateTime({at, 0});
      node.SetDeleteTime({at, 0});
      break;
    case Op::kMerge:
      node.SetCreateTime({at - 100, 0});
      node.SetUpdateTime({at, 0});
      break;
    case Op::kDelete:
      node.SetCreateTime({at - 100, 0});
      node.SetUpdateTime({at, 0});
      node.SetDeleteTime({at, 0});
      break;
  }
}

// A document-table row under construction, with the description that the model reads.
struct JsonRow {
  // The row's own time lies far from the node times near 5000, so a record that reports it can't
  // be confused with one that reports a node's time.
  static constexpr uint64_t kRowTs = 1700000000123;

  // The root lives in the row's arena, which is declared before it and is therefore constructed
  // first.
  JsonRow() : root(Document::Alloc(&arena, true, false)) {}

  // The stored row: the key, then the one family's document.
  void Store(const std::string& key, Op rootOp = Op::kSet, uint64_t rootTime = 5000) {
    // The root is serialised further down, so its times have to be in place by now, and entries
    // must have been added before Store is called. Whatever is appended to the root later does not
    // reach the stored bytes.
    SetTimes(*root, rootOp, rootTime);
    root->SetRowTs({kRowTs, 0});
    rootDescription =
        "{\"ut\":" + std::to_string(rootTime) + ",\"op\":\"" + static_cast<char>(rootOp) + "\"}";
    // The first byte of a key is its type and the rest its value: 3 reads back as a string, 15 as
    // binary. The model gets the type as a number and the value in hex, as it may hold any byte.
    keyDescription =
        "[" + std::to_string(static_cast<uint8_t>(key[0])) + ",\"" + HexOf(key.substr(1)) + "\"]";
    data = key + Serialize(root, true);
    // Clearing drops any delete flag or changed family as well, so tests adjust crow after Store
    // and not before it.
    crow.Clear();
    crow.set_compressedkeylength(static_cast<uint32_t>(key.size()));
    crow.set_timestamp(kRowTs);
    FamilyValueIndex* family = crow.add_families();
    // Family 1 is the one that `paths` knows, with the empty path. Its length covers the bytes
    // after the key, so key length and family length together account for all of data.
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(data.size() - key.size()));
  }

  // Needs Store first, which fills in the key and root parts. The entries come from the caller and
  // stay an empty list otherwise. It describes rows without a row delete, as rowDelete is fixed to
  // null.
  std::string Description(bool initialCopy) const {
    return "{\"key\":" + keyDescription + ",\"rowTs\":" + std::to_string(kRowTs) +
           ",\"initialCopy\":" + (initialCopy ? "true" : "false") +
           ",\"rowDelete\":null,\"root\":" + rootDescription + ",\"entries\":" + entries + "}";
  }

  // The record is handed pointers to the arena, the map and the bytes of data, so keep the row
  // alive and do not store it again while the record is in use.
  CDCJsonTableRecord Record(bool initialCopy = false) {
    return {&arena,
            &map,
            crow,
            true,
            initialCopy,
            data.data(),
            static_cast<uint32_t>(data.size()),
            3 * data.size() + 256};
  }

  // Members are initialised in this order, and it matters: the map is given the address of paths,
  // and the constructor allocates root from arena.
  Arena arena;
  IdToJsonPath paths{{1, ""}};
  CfIdPathMap map{false, &paths};
  Document* root;
  std::string data;
  CompressedRow crow;
  std::string keyDescription, rootDescription, entries = "[]";
};

// Appends one entry with its times to a map or an array and returns the node. In an array the name
// is ignored and the index is the number of children so far, so the first element gets 0 and the
// next 1.
DocKeyValue* Add(Arena* arena, Document* doc, std::string_view name, DocValue* value, Op op,
                 uint64_t at = 5000) {
  DocKeyValue* node = DocKeyValue::Alloc(arena, doc->IsArray());
  if (doc->IsArray()) {
    node->SetArrayAbsIndexAndValue(doc->NumChild(), value);
  } else {
    // The name is copied into the arena because callers pass views of short-lived strings, such as
    // the local name in Fill, while the node lives on until the row is serialised.
    node->SetKeyValue(CopyBytesToArena(arena, name.data(), name.size()),
                      static_cast<uint32_t>(name.size()), value);
  }
  SetTimes(*node, op, at);
  doc->AppendElement(node, true);
  return node;
}

// Seeded entries of every type, and their description for the model.
class RandomEntries {
 public:
  // Equal seeds draw equal rows, so a failing seed can be run again. Adding, removing or
  // reordering draws changes the rows of the existing seeds.
  RandomEntries(Arena* arena, uint64_t seed) : arena_(arena), random_(seed) {}

  // Fills `doc` and returns the description of its entries.
  std::string Fill(Document* doc, int depth, uint64_t at) {
    std::string out = "[";
    std::vector<std::string> names;
    // The root draws 1 to 8 entries and a nested container 0 to 3, so empty containers occur but
    // an empty root does not.
    const int count = static_cast<int>(random_() % (depth == 0 ? 8 : 4)) + (depth == 0);
    for (int i = 0; i < count; ++i) {
      std::string name = Name();
      // Names must be unique within one container, so a repeated draw is dropped and the container
      // ends up with fewer than count entries. Repeats are likely, since Name often returns the
      // same long string. Arrays go through this too, though their names are not used.
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      // The letters are the enum's own values, so indexing the string weights the draw: two in
      // five are set, two merged and one deleted.
      const Op op = static_cast<Op>("ssmmd"[random_() % 5]);
      // An entry is up to 49 older than its container's time, and passes its own time down as the
      // limit for its children. With three levels below 5000 the oldest possible is 4853, well
      // above the 100 that SetTimes subtracts.
      const uint64_t when = at - random_() % 50;
      std::string entry;
      // Value writes only the type and payload members into entry; the braces, name and operation
      // are put around them below.
      DocValue* value = Value(depth, when, &entry);
      Add(arena_, doc, name, value, op, when);
      // A longer text than the opening bracket means that an entry has been written. The loop
      // index would not tell, because duplicates are skipped.
      if (out.size() > 1) out += ",";
      out += "{\"name\":\"" + HexOf(doc->IsArray() ? "" : name) + "\",\"op\":\"" +
             static_cast<char>(op) + "\"," + entry + "}";
    }
    return out + "]";
  }

  // A string holding every byte.
  static std::string EveryByte() {
    std::string bytes;
    for (int byte = 255; byte >= 0; --byte) bytes += static_cast<char>(byte);
    return bytes;
  }

 private:
  // One name in eight holds every byte; the others have one to three random bytes. A name is never
  // empty.
  std::string Name() {
    if (random_() % 8 == 0) return EveryByte();
    std::string name(1 + random_() % 3, '\0');
    for (char& byte : name) byte = static_cast<char>(random_() % 256);
    return name;
  }

  std::string Bytes(size_t max) {
    std::string bytes(random_() % (max + 1), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_() % 256);
    return bytes;
  }

  // Draws a type and a value for it, and describes both for the model. Containers recurse through
  // Fill, which calls back here for each child.
  DocValue* Value(int depth, uint64_t at, std::string* description) {
    DocValue* value = DocValue::Alloc(arena_);
    // The two highest codes are the containers. They are drawn at depths 0 and 1 alone, so the
    // nesting ends at depth 2.
    const int type = 1 + static_cast<int>(random_() % (depth < 2 ? 17 : 15));
    std::string payload = "null";
    // Yields a number from -range to range, both included: for a range of 1000 the remainder runs
    // from 0 to 2000 before 1000 is taken off.
    const auto signedRandom = [&](int64_t range) {
      return static_cast<int64_t>(random_() % (2 * range + 1)) - range;
    };
    switch (type) {
      case FIELD_TYPE_NULL:
        value->SetNull();
        break;
      case FIELD_TYPE_BOOL:
        value->SetBool(random_() % 2 != 0);
        payload = value->value.v_bool ? "true" : "false";
        break;
      case FIELD_TYPE_UTF8:
      case FIELD_TYPE_BINARY: {
        const std::string bytes = random_() % 4 == 0 ? EveryByte() : Bytes(12);
        const auto* copy =
            reinterpret_cast<const uint8_t*>(CopyBytesToArena(arena_, bytes.data(), bytes.size()));
        StringValue* held =
            DocValue::AllocAndInitStringValue(arena_, copy, static_cast<uint32_t>(bytes.size()));
        type == FIELD_TYPE_UTF8 ? value->SetUtf8(held) : value->SetBinary(held);
        payload = "\"" + HexOf(bytes) + "\"";
        break;
      }
      case FIELD_TYPE_INT8:
        value->SetInt8(static_cast<int8_t>(random_()));
        // The payload is read back from the stored field, so it shows the number after the cast
        // has cut the random 64 bits down to the field's width. The wider integers below do the
        // same.
        payload = std::to_string(value->value.v_int8);
        break;
      case FIELD_TYPE_INT16:
        value->SetInt16(static_cast<int16_t>(random_()));
        payload = std::to_string(value->value.v_int16);
        break;
      case FIELD_TYPE_INT32:
        value->SetInt32(static_cast<int32_t>(random_()));
        payload = std::to_string(value->value.v_int32);
        break;
      case FIELD_TYPE_INT64:
        value->SetInt64(static_cast<int64_t>(random_()));
        payload = std::to_string(value->value.v_int64);
        break;
      // The model gets the bit pattern in hex, because NaN and the infinities have no JSON number
      // and decimal text could lose the sign of zero or the last bits. 1e-40f is a subnormal
      // number.
      case FIELD_TYPE_FLOAT: {
        static constexpr float kSpecial[] = {0.1f, -0.0f, NAN, INFINITY, -INFINITY, 1e-40f};
        float number = random_() % 3 == 0 ? kSpecial[random_() % 6]
                                          : static_cast<float>(signedRandom(1 << 30)) / 1024;
        value->SetFloat(number);
        uint32_t bits;
        memcpy(&bits, &number, sizeof bits);
        payload = "\"" + StringPrintf("%08x", bits) + "\"";
        break;
      }
      case FIELD_TYPE_DOUBLE: {
        static constexpr double kSpecial[] = {1e20, 1.0 / 3, NAN, INFINITY, -INFINITY, 5e-324};
        // Dividing by 3 mostly gives fractions that do not terminate, which tests how the digits
        // are rounded.
        double number = random_() % 3 == 0 ? kSpecial[random_() % 6]
                                           : static_cast<double>(signedRandom(1ll << 50)) / 3;
        value->SetDouble(number);
        uint64_t bits;
        memcpy(&bits, &number, sizeof bits);
        payload = "\"" + StringPrintf("%016lx", bits) + "\"";
        break;
      }
      case FIELD_TYPE_DECIMAL: {
        std::string bytes = Bytes(20);
        // A decimal keeps at least one byte, so an empty draw becomes the number 1.
        if (bytes.empty()) bytes = "\x01";
        DecimalValue* number = DocValue::AllocDecimalValue(arena_);
        number->scale = static_cast<uint32_t>(random_() % 40);
        // The precision is a constant unrelated to the bytes drawn, and the model is not told of
        // it: the text depends on the bytes and the scale.
        number->precision = 38;
        number->len = static_cast<uint32_t>(bytes.size());
        number->data =
            reinterpret_cast<const int8_t*>(CopyBytesToArena(arena_, bytes.data(), bytes.size()));
        value->SetDecimal(number);
        payload = "[\"" + HexOf(bytes) + "\"," + std::to_string(number->scale) + "]";
        break;
      }
      case FIELD_TYPE_DATE:
        // Days of the years 1000 to 9999.
        value->SetDate(static_cast<int64_t>(random_() % 3286000) - 354000);
        payload = std::to_string(value->value.v_date);
        break;
      case FIELD_TYPE_TIME:
        // The range is in milliseconds and passes two days in both directions, so negative times
        // and times beyond 24 hours are covered.
        value->SetTime(signedRandom(200000000));
        payload = std::to_string(value->value.v_time);
        break;
      case FIELD_TYPE_TIMESTAMP:
        // About 950 years either side of 1970, which keeps the year at four digits.
        value->SetTimestamp(signedRandom(30000000000000));
        payload = std::to_string(value->value.v_timestamp);
        break;
      case FIELD_TYPE_INTERVAL:
        value->SetInterval(signedRandom(1ll << 45));
        payload = std::to_string(value->value.v_interval);
        break;
      case FIELD_TYPE_DOCUMENT:
      case FIELD_TYPE_ARRAY: {
        Document* nested = Document::Alloc(arena_, false, type == FIELD_TYPE_ARRAY);
        // The children are given the time of the entry that will hold this container, so none of
        // them is newer than it.
        const std::string children = Fill(nested, depth + 1, at);
        value->SetContainer(nested);
        *description = "\"t\":" + std::to_string(type) + ",\"c\":" + children;
        // Returns early because a container is described by its children under "c", where the
        // other types have a payload under "v".
        return value;
      }
    }
    *description = "\"t\":" + std::to_string(type) + ",\"v\":" + payload;
    return value;
  }

  Arena* arena_;
  std::mt19937_64 random_;
};

// The choices depend on the seed modulo 2, 3 and 5, so every combination of root operation, kind
// of key and initial copy comes up within 30 seeds, and four times in 120.
TEST(CDCJsonTableRecord, SeededRowsOfEveryTypeMatchTheModelAndParseWithJq) {
  RecordModel model;
  std::string all;
  int records = 0;
  for (int seed = 0; seed < 120; ++seed) {
    SCOPED_TRACE(seed);
    JsonRow row;
    RandomEntries random(&row.arena, seed);
    row.entries = random.Fill(row.root, 0, 5000);
    // The s suffix makes std::string literals that keep the NUL inside the key; a plain literal
    // would end there. The string key also carries a quote, a backslash and the byte 0xff, which
    // is not UTF-8.
    const std::string key = seed % 3 == 0 ? "\x0f"s + RandomEntries::EveryByte()
                                          : "\3k"s + std::to_string(seed) + "\"\\\0\x7f\xff"s;
    const bool initialCopy = seed % 5 == 4;
    row.Store(key, seed % 2 == 0 ? Op::kSet : Op::kMerge);
    CDCJsonTableRecord record = row.Record(initialCopy);
    const char* text = record.recAsJsonString();
    ASSERT_NE(text, nullptr);
    ASSERT_FALSE(record.failed());
    // The string is built from the reported length and not up to the first NUL, so a wrong length
    // or a raw NUL in the text shows up in the comparison.
    const std::string got(text, record.recAsJsonStringLen());
    EXPECT_EQ(model.Check("json", got, row.Description(initialCopy)), "ok") << got;
    all += got + "\n";
    ++records;
  }
  // jq reads every record as one JSON value.
  EXPECT_TRUE(JqReadsObjects(all, records));
}

// The three forms of a record: a root that is set gives an insert with the whole document, a
// merged root gives an update with a list of mutations, and a deleted row gives only its key and
// time.
TEST(CDCJsonTableRecord, WorkedExamples) {
  {
    JsonRow row;
    Add(&row.arena, row.root, "a", Long(&row.arena, 7), Op::kSet);
    row.Store("\3k1");
    CDCJsonTableRecord record = row.Record();
    EXPECT_STREQ(
        record.recAsJsonString(),
        R"({"_id":"k1","$opType":"$RECORD_INSERT","$opTime":5000,"$$document":{"a":{"$numberLong":7}}})");
  }
  {
    JsonRow row;
    Add(&row.arena, row.root, "a", Long(&row.arena, 8), Op::kSet);
    row.Store("\3k1", Op::kMerge);
    CDCJsonTableRecord record = row.Record();
    EXPECT_STREQ(
        record.recAsJsonString(),
        R"({"_id":"k1","$opType":"$RECORD_UPDATE","$opTime":5000,"$mutations":[{"$fieldPath":"a","$fieldOp":"$SET","$fieldValue":{"$numberLong":8}}]})");
  }
  {
    JsonRow row;
    row.Store("\x0f\0\1"s);
    // The delete is marked after Store, which clears crow. The record then takes its time from the
    // row delete, 77, and not from the root's 5000, and has no document to offer.
    row.crow.set_isdelete(true);
    row.crow.set_rowdelentrytimestamp(77);
    CDCJsonTableRecord record = row.Record();
    EXPECT_EQ(record.jsonRecord(), nullptr);
    EXPECT_STREQ(record.recAsJsonString(),
                 R"({"_id":{"$binary":"AAE="},"$opType":"$RECORD_DELETE","$opTime":77})");
  }
}

// Values before 1970 round down to the day or millisecond: timestamp -1 is the last millisecond of
// 1969. Intervals drop what is below a second: -93784999 is minus 1 day, 2 hours, 3 minutes, 4
// seconds and 999 milliseconds, and the last part disappears.
TEST(CDCJsonTableRecord, ValueTexts) {
  const struct {
    const char* name;
    void (*set)(Arena*, DocValue*);
    const char* text;
  } kCases[] = {
      {"byte", [](Arena*, DocValue* v) { v->SetInt8(-5); }, R"({"$numberByte":-5})"},
      {"float", [](Arena*, DocValue* v) { v->SetFloat(0.1f); }, R"({"$numberFloat":0.1})"},
      {"float NaN", [](Arena*, DocValue* v) { v->SetFloat(NAN); }, R"({"$numberFloat":"NaN"})"},
      {"double", [](Arena*, DocValue* v) { v->SetDouble(1e20); }, "1e+20"},
      {"double third", [](Arena*, DocValue* v) { v->SetDouble(1.0 / 3); }, "0.333333333333333"},
      {"double -inf", [](Arena*, DocValue* v) { v->SetDouble(-INFINITY); },
       R"({"$numberDouble":"-Infinity"})"},
      {"timestamp", [](Arena*, DocValue* v) { v->SetTimestamp(1500000000123); },
       R"({"$date":"2017-07-14T02:40:00.123Z"})"},
      {"timestamp -1", [](Arena*, DocValue* v) { v->SetTimestamp(-1); },
       R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {"timestamp 0", [](Arena*, DocValue* v) { v->SetTimestamp(0); },
       R"({"$date":"1970-01-01T00:00:00.000Z"})"},
      {"time", [](Arena*, DocValue* v) { v->SetTime(45296789); }, R"({"$time":"12:34:56.789"})"},
      {"date", [](Arena*, DocValue* v) { v->SetDate(17000); }, R"({"$dateDay":"2016-07-18"})"},
      {"date -1", [](Arena*, DocValue* v) { v->SetDate(-1); }, R"({"$dateDay":"1969-12-31"})"},
      {"interval", [](Arena*, DocValue* v) { v->SetInterval(-93784999); },
       R"({"$interval":"P0Y0M-1DT-2H-3M-4S"})"},
      {"decimal",
       [](Arena* arena, DocValue* v) {
         // Decimal bytes are big-endian two's complement: 0x30 * 256 + 0x39 is 12345, and scale 2
         // puts the point before the last two digits. The array is static because the decimal
         // keeps a pointer to it after the setter returns.
         static constexpr int8_t kBytes[] = {0x30, 0x39};  // 12345
         v->SetDecimal(NewInArena<DecimalValue>(arena, DecimalValue{2, 5, 2, kBytes}));
       },
       R"({"$decimal":123.45})"},
      {"negative decimal below one",
       [](Arena* arena, DocValue* v) {
         // A single byte carries its own sign, and scale 3 needs zeros between the point and the
         // digit.
         static constexpr int8_t kBytes[] = {-5};
         v->SetDecimal(NewInArena<DecimalValue>(arena, DecimalValue{3, 1, 1, kBytes}));
       },
       R"({"$decimal":-0.005})"},
      {"negative scale",
       [](Arena* arena, DocValue* v) {
         // The scale field is unsigned, so -2 is stored wrapped around and has to be read back as
         // signed. It appears as the exponent e2, with no zeros appended to the digits.
         static constexpr int8_t kBytes[] = {0x30, 0x39};
         v->SetDecimal(NewInArena<DecimalValue>(arena, DecimalValue{uint32_t(-2), 5, 2, kBytes}));
       },
       R"({"$decimal":12345e2})"},
      {"scale far beyond the digits",
       [](Arena* arena, DocValue* v) {
         // The leading zero byte adds nothing to the value 5. With a scale of 100 the text turns
         // to an exponent instead of writing out a hundred decimals.
         static constexpr int8_t kBytes[] = {0, 5};
         v->SetDecimal(NewInArena<DecimalValue>(arena, DecimalValue{100, 1, 2, kBytes}));
       },
       R"({"$decimal":5e-100})"},
      {"binary",
       [](Arena* arena, DocValue* v) {
         v->SetBinary(arena, reinterpret_cast<const uint8_t*>("ab"), 2);
       },
       R"({"$binary":"YWI="})"},
      {"empty map",
       [](Arena* arena, DocValue* v) { v->SetDocument(Document::Alloc(arena, false, false)); },
       "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonRow row;
    DocValue* value = DocValue::Alloc(&row.arena);
    c.set(&row.arena, value);
    Add(&row.arena, row.root, "v", value, Op::kSet);
    row.Store("\3k");
    CDCJsonTableRecord record = row.Record();
    // The whole document is compared, so stray text around the value fails the case too.
    EXPECT_EQ(std::string(record.docAsJsonString()), "{\"v\":"s + c.text + "}");
  }
}

// Deleted entries are missing from the document but listed among the mutations. Merged maps are
// walked down to their changed entries, while a map that is set, and any array, is reported whole
// at its own path.
TEST(CDCJsonTableRecord, DocumentsAndMutationsOfMergesAndDeletes) {
  JsonRow row;
  Arena* arena = &row.arena;
  Add(arena, row.root, "gone", Long(arena, 1), Op::kDelete);
  DocValue* outer = DocValue::Alloc(arena);
  outer->SetDocument(Document::Alloc(arena, false, false));
  Add(arena, row.root, "m", outer, Op::kMerge);
  DocValue* inner = DocValue::Alloc(arena);
  inner->SetDocument(Document::Alloc(arena, false, false));
  // The name holds a dot and a quote. In the path the dot looks like any separator, and the quote
  // is escaped only as JSON requires.
  Add(arena, outer->value.v_doc, "n.\"", inner, Op::kMerge);
  Add(arena, inner->value.v_doc, "c", Long(arena, 7), Op::kSet);
  Add(arena, inner->value.v_doc, "x", Long(arena, 8), Op::kDelete);
  DocValue* set = DocValue::Alloc(arena);
  set->SetDocument(Document::Alloc(arena, false, false));
  // Merged itself, y still gets no mutation of its own, as the map around it is set and carries it
  // in its value.
  Add(arena, set->value.v_doc, "y", Long(arena, 9), Op::kMerge);
  Add(arena, outer->value.v_doc, "s", set, Op::kSet);
  DocValue* array = DocValue::Alloc(arena);
  array->SetArray(Document::Alloc(arena, false, true));
  // A deleted element vanishes from the array's value, and no mutation mentions it.
  Add(arena, array->value.v_doc, "", Long(arena, 1), Op::kDelete);
  Add(arena, array->value.v_doc, "", Long(arena, 2), Op::kMerge);
  Add(arena, row.root, "z", array, Op::kMerge);
  row.Store("\3k", Op::kMerge);
  CDCJsonTableRecord record = row.Record();
  EXPECT_STREQ(
      record.docAsJsonString(),
      R"({"m":{"n.\"":{"c":{"$numberLong":7}},"s":{"y":{"$numberLong":9}}},"z":[{"$numberLong":2}]})");
  EXPECT_STREQ(record.mutAsJsonString(),
               R"([{"$fieldPath":"gone","$fieldOp":"$DELETE"},)"
               R"({"$fieldPath":"m.n.\".c","$fieldOp":"$SET","$fieldValue":{"$numberLong":7}},)"
               R"({"$fieldPath":"m.n.\".x","$fieldOp":"$DELETE"},)"
               R"({"$fieldPath":"m.s","$fieldOp":"$SET","$fieldValue":{"y":{"$numberLong":9}}},)"
               R"({"$fieldPath":"z","$fieldOp":"$SET","$fieldValue":[{"$numberLong":2}]}])");
  // Each text is made once.
  EXPECT_EQ(record.docAsJsonString(), record.docAsJsonString());
  // This compares the two pointers and not the characters, so rendering the same text again into
  // new memory would fail.
  EXPECT_EQ(record.mutAsJsonString(), record.mutAsJsonString());

  // A merged root without entries gives an empty map and an empty list, not null.
  JsonRow empty;
  empty.Store("\3k", Op::kMerge);
  CDCJsonTableRecord nothing = empty.Record();
  EXPECT_STREQ(nothing.docAsJsonString(), "{}");
  EXPECT_STREQ(nothing.mutAsJsonString(), "[]");
}

TEST(CDCJsonTableRecord, EntriesOfNoTypeAreLeftOut) {
  JsonRow row;
  Arena* arena = &row.arena;
  Add(arena, row.root, "a", Long(arena, 1), Op::kMerge);
  Add(arena, row.root, "b", Long(arena, 2), Op::kMerge);
  DocValue* array = DocValue::Alloc(arena);
  array->SetArray(Document::Alloc(arena, false, true));
  Add(arena, array->value.v_doc, "", Long(arena, 3), Op::kSet);
  Add(arena, array->value.v_doc, "", Long(arena, 4), Op::kSet);
  Add(arena, row.root, "c", array, Op::kSet);
  row.Store("\3k", Op::kMerge);
  CDCJsonTableRecord record = row.Record();
  // Asking for the document decodes it without rendering. The damage has to come before the first
  // call for a text, since texts are made once and kept.
  ASSERT_NE(record.jsonRecord(), nullptr);
  // Damage the decoded tree: the record meets type codes that no stored value has.
  Document* doc = record.jsonRecord()->getDocument();
  for (DocKeyValue* entry : doc->children()) {
    // 18 is one past the highest code that the seeded rows draw. Entry b disappears from both
    // texts, whereas c keeps its place and loses only its first element.
    if (entry->key().view() == "b") entry->GetValue()->type = static_cast<FIELDTYPE>(18);
    if (entry->key().view() == "c")
      entry->GetContainer()->children().front()->GetValue()->type = FIELD_TYPE_EOD;
  }
  EXPECT_STREQ(record.docAsJsonString(), R"({"a":{"$numberLong":1},"c":[{"$numberLong":4}]})");
  EXPECT_STREQ(record.mutAsJsonString(),
               R"([{"$fieldPath":"a","$fieldOp":"$SET","$fieldValue":{"$numberLong":1}},)"
               R"({"$fieldPath":"c","$fieldOp":"$SET","$fieldValue":[{"$numberLong":4}]}])");
  EXPECT_FALSE(record.failed());
}

// A node time of 1 stands for the row's own time, so that case expects kRowTs. It uses a set root,
// as SetTimes could not take 100 from 1.
TEST(CDCJsonTableRecord, RecordTypesAndTimes) {
  const struct {
    const char* name;
    Op rootOp;
    uint64_t rootTime;
    bool initialCopy;
    const char* type;
    uint64_t time;
  } kCases[] = {
      {"root set", Op::kSet, 5000, false, "$RECORD_INSERT", 5000},
      {"root merged", Op::kMerge, 5000, false, "$RECORD_UPDATE", 5000},
      {"initial copy of a merge", Op::kMerge, 5000, true, "$RECORD_INSERT", 5000},
      {"the row's own time", Op::kSet, 1, false, "$RECORD_INSERT", JsonRow::kRowTs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonRow row;
    Add(&row.arena, row.root, "a", Long(&row.arena, 1), Op::kSet, c.rootTime);
    row.Store("\3k", c.rootOp, c.rootTime);
    CDCJsonTableRecord record = row.Record(c.initialCopy);
    const std::string text = record.recAsJsonString();
    EXPECT_NE(
        text.find("\"$opType\":\""s + c.type + "\",\"$opTime\":" + std::to_string(c.time) + ","),
        std::string::npos)
        << text;
  }
  {
    // A row delete at the time that stands for the row's own.
    JsonRow deleted;
    deleted.Store("\3k");
    deleted.crow.set_isdelete(true);
    deleted.crow.set_rowdelentrytimestamp(1);
    EXPECT_STREQ(deleted.Record().recAsJsonString(),
                 R"({"_id":"k","$opType":"$RECORD_DELETE","$opTime":1700000000123})");
  }
  // The root form with an initial copy: its update time, or the row's when it has none.
  JsonRow row;
  row.Store("\3k");
  CDCJsonTableRecord record = row.Record(true);
  // This root has no times at all. Unlike DecideChangeOp, which reports 0 for such a node,
  // getOpInfo falls back to the row's time, until an update time is set.
  Document doc(&row.arena, true, false);
  EXPECT_EQ(record.getOpInfo(doc).op, COP_SET);
  EXPECT_EQ(record.getOpInfo(doc).opTime, static_cast<int64_t>(JsonRow::kRowTs));
  doc.SetUpdateTime({42, 0});
  EXPECT_EQ(record.getOpInfo(doc).opTime, 42);
}

// A failure to decode the row gives the failure text at the first call. One that is met while the
// record is being written gives null at that call, and the failure text only after that.
TEST(CDCJsonTableRecord, Failures) {
  {
    // No family to decode.
    JsonRow row;
    row.Store("\3k");
    row.crow.clear_families();
    row.data = "\3k";
    EXPECT_STREQ(row.Record().recAsJsonString(), CDCRecord::kRecordFailed);
  }
  {
    // A family without a path in the topic's map.
    JsonRow row;
    Add(&row.arena, row.root, "a", Long(&row.arena, 1), Op::kSet);
    row.Store("\3k");
    row.crow.mutable_families(0)->set_id(9);
    EXPECT_STREQ(row.Record().recAsJsonString(), CDCRecord::kRecordFailed);
  }
  {
    // Bytes that are no document.
    JsonRow row;
    // Built by hand, without Store: two bytes of key, then three bytes that the family claims as
    // its document.
    row.data = "\3k\xff\xff\xff";
    row.crow.set_compressedkeylength(2);
    row.crow.add_families()->set_id(1);
    row.crow.mutable_families(0)->set_length(3);
    EXPECT_STREQ(row.Record().recAsJsonString(), CDCRecord::kRecordFailed);
  }
  {
    // A key of a type that a document table has not: null once, then the failure.
    JsonRow row;
    Add(&row.arena, row.root, "a", Long(&row.arena, 1), Op::kSet);
    row.Store("\7k");
    CDCJsonTableRecord record = row.Record();
    EXPECT_EQ(record.recAsJsonString(), nullptr);
    EXPECT_STREQ(record.recAsJsonString(), CDCRecord::kRecordFailed);
    EXPECT_EQ(record.docAsJsonString(), nullptr);
  }
  {
    // A date beyond the calendar fails the record while it renders.
    JsonRow row;
    DocValue* date = DocValue::Alloc(&row.arena);
    // The value is a count of days, so it decodes as any other integer and fails only once it is
    // turned into a calendar date.
    date->SetDate(INT64_MAX / 2);
    Add(&row.arena, row.root, "d", date, Op::kSet);
    row.Store("\3k");
    CDCJsonTableRecord record = row.Record();
    EXPECT_EQ(record.recAsJsonString(), nullptr);
    EXPECT_TRUE(record.failed());
  }
}

TEST(CDCJsonTableRecord, TheTopicsMapMayChangeWhileRecordsAreDecoded) {
  JsonRow row;
  Add(&row.arena, row.root, "a", Long(&row.arena, 7), Op::kSet);
  row.Store("\3k");
  IdToJsonPath paths{{1, ""}};
  // This map is shared between two threads, and is constructed with true where the map of JsonRow
  // has false.
  CfIdPathMap shared(true, &paths);
  std::atomic<bool> done = false;
  std::thread refresh([&] {
    // Every replacement frees the text it replaces.
    for (int i = 0; !done; ++i) {
      // Forty characters exceed the inline buffer of the common std::string implementations, so
      // the path that gets replaced usually owns heap memory.
      bool inserted = false;
      (void)shared.InsertOrReplace(1, i % 2 == 0 ? std::string(40, 'x') : "", &inserted);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Arena arena;
    CDCJsonTableRecord record(&arena, &shared, row.crow, true, false, row.data.data(),
                              static_cast<uint32_t>(row.data.size()), 64);
    // Which path a record meets depends on timing, so the text itself is not compared.
    ASSERT_NE(record.recAsJsonString(), nullptr);
  }
  // The thread loops until it sees this flag, so it is set before the join. The join in turn comes
  // before the map and the flag, which the thread uses by reference, go out of scope.
  done = true;
  refresh.join();
}

TEST(CDCJsonTableRecord, DebugText) {
  JsonRow row;
  Arena* arena = &row.arena;
  // 0x1000 shows the two notations apart: the node times print in hex as 1000.0, the record's
  // $opTime in decimal as 4096.
  Add(arena, row.root, "a", Long(arena, 7), Op::kSet, 0x1000);
  DocValue* array = DocValue::Alloc(arena);
  array->SetArray(Document::Alloc(arena, false, true));
  Add(arena, array->value.v_doc, "", Long(arena, 2), Op::kSet, 0x1000);
  Add(arena, row.root, "b", array, Op::kSet, 0x1000);
  row.Store("\3k", Op::kSet, 0x1000);
  CDCJsonTableRecord record = row.Record();
  RecordText out(arena, 16);
  record.appendRowDebug(out, RECORD_INSERT, 0x1000);
  const std::string text(out.view());
  EXPECT_EQ(text.substr(0, text.find("doc:(")),
            R"("_id":"k","$opType":"$RECORD_INSERT","$opTime":4096,)");
  // The expected text stops at valuesize, so the test does not depend on how many bytes the value
  // takes.
  EXPECT_NE(text.find("numchild 2 : {\n0:ct:1000.0, ut:1000.0, dt:1000.0, op:$OP_NONE valtype:7, "
                      "keysize:1, valuesize:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("order:0, key:a, value:{$INT64:7} \n1:"), std::string::npos) << text;
  // The array nests a header of its own, and its element has an index in place of a name.
  EXPECT_NE(text.find("numchild 1 : {\n0:"), std::string::npos) << text;
  EXPECT_NE(text.find("arrayidx:"), std::string::npos) << text;
  // The array's closing brace and then the root's, each on a line of its own.
  EXPECT_EQ(text.substr(text.size() - 4), "}\n}\n");

  JsonRow failed;
  failed.Store("\3k");
  failed.crow.clear_families();
  CDCJsonTableRecord broken = failed.Record();
  RecordText markers(arena, 16);
  // Even when nothing can be decoded the text is completed with markers. The type and time at its
  // end are the arguments given here, not those of the row, which was stored as set at 5000.
  broken.appendRowDebug(markers, RECORD_DELETE, 3);
  EXPECT_EQ(
      markers.view(),
      ",doc:(Error),doc:(NULL)decode key failed,\"$opType\":\"$RECORD_DELETE\",\"$opTime\":3,");
}

}  // namespace
}  // namespace vekt::fs
