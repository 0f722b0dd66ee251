// Documents put, read back, deleted and scanned through a document table of the mini cluster,
// which keeps each family's piece as it was sent; what comes back is compared as text after jq
// has made both sides canonical.
#include "table/document/document_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "table/filter/filter_serializer.h"
#include "table/ops/get_calls.h"
#include "table/ops/puts.h"
#include "table/ops/scans.h"
#include "table/ops/table_admin_ops.h"
#include "table/request/put.h"
#include "table/request/scan.h"
#include "table/scan/scanner.h"
#include "tests/format/support.h"
#include "tests/support/manual_clock.h"
#include "tests/table/document/document_rig.h"

namespace vekt::fs {
namespace {

std::string Key(int i) {
  char key[16];
  snprintf(key, sizeof key, "k%05d", i);
  return key;
}

// Puts the documents of `jsons` under Key(0).. and waits for every outcome.
std::vector<std::pair<int, int>> PutAll(DocumentRig& rig, Arena& arena,
                                        const std::vector<Json>& jsons,
                                        std::vector<std::string>& keys) {
  std::vector<JsonRecord*> records;
  keys.reserve(keys.size() + jsons.size());  // The records point at the keys' bytes.
  for (size_t i = 0; i < jsons.size(); ++i) {
    keys.push_back(Key(static_cast<int>(i)));
    auto* record = NewInArena<JsonRecord>(&arena, keys.back().data(), keys.back().size(), &arena,
                                          true, false, false);
    record->setDocument(MakeDocument(&arena, jsons[i]));
    records.push_back(record);
  }
  Outcomes outcomes;
  EXPECT_EQ(
      jsonPut(rig.table(), rig.buffers, &arena, records.data(),
              static_cast<uint32_t>(records.size()), &Outcomes::Deliver, &outcomes, false, {}),
      0);
  EXPECT_EQ(apiCommonFlushPuts(rig.table()), 0);
  outcomes.WaitFor(jsons.size());
  std::sort(outcomes.got.begin(), outcomes.got.end());
  return outcomes.got;
}

TEST(DocumentTable, DocumentsComeBackFieldForFieldFromGetsAndScans) {
  DocumentRig rig(DocumentRig::Layout({"k00050"}));
  RandomJson random(31);
  std::vector<Json> jsons;
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) {
    jsons.push_back(random.Map(0));
    texts.push_back(jsons.back().Text());
  }
  const std::vector<std::string> expected = CanonicalLines(texts);

  Arena arena;
  std::vector<std::string> keys;
  const auto outcomes = PutAll(rig, arena, jsons, keys);
  for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], std::pair(int(i), 0));

  std::vector<StringRef> refs(keys.begin(), keys.end());
  std::vector<JsonRecord*> read(keys.size(), nullptr);
  int* errors = nullptr;
  ASSERT_EQ(jsonGet(rig.table(), &arena, refs.data(), static_cast<uint32_t>(refs.size()), &errors,
                    read.data()),
            0);
  std::vector<std::string> got;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(errors[i], 0);
    ASSERT_NE(read[i], nullptr) << i;
    EXPECT_EQ(read[i]->rowKey().view(), keys[i]);
    got.push_back(TextOf(read[i]->getDocument()));
  }
  EXPECT_EQ(CanonicalLines(got), expected);

  // The same through a scan of the whole table, across its two tablets.
  VektCScan scan;
  std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table()));
  ASSERT_NE(scanner, nullptr);
  got.clear();
  std::vector<std::string> scannedKeys;
  while (JsonRecord* record = jsonScanNext(rig.table(), *scanner, &arena)) {
    scannedKeys.emplace_back(record->rowKey().view());
    got.push_back(TextOf(record->getDocument()));
  }
  scanner->Close();
  EXPECT_EQ(scannedKeys, keys);
  EXPECT_EQ(CanonicalLines(got), expected);
  apiCommonFreeArenas(arena.getNext());
}

// A get of some fields returns what jq picks out of the documents put: the fields inside a
// family, a family's parent with the families below it, whichever family holds the parent, and
// nothing of a path that runs into a scalar or an array. A row with nothing on the paths comes
// back as no record, which stands for {}.
void ExpectProjectionsAsJqPicks(const MiniClusterTable& layout) {
  const std::vector<std::vector<std::string>> kProjections = {
      {"a"},   {"a.b"},         {"a.b.c"}, {"a.bc"},       {"a.b.x", "a.x"},
      {"c.a"}, {"x.a", "x.bc"}, {"a.x.b"}, {"a", "a.b.c"}, {"x", "c", "a.b"},
  };
  // The value at each path that the document has, set at that path in an empty document.
  const std::string kPick =
      ".d as $d | reduce .p[] as $x ({}; if ($d | any(paths; . == $x)) then "
      "setpath($x; $d | getpath($x)) else . end)";
  DocumentRig rig(layout);
  RandomJson random(38);
  std::vector<Json> jsons;
  for (int i = 0; i < 40; ++i) jsons.push_back(random.Map(0));
  Arena arena;
  std::vector<std::string> keys;
  PutAll(rig, arena, jsons, keys);
  const std::vector<StringRef> refs(keys.begin(), keys.end());

  for (const auto& projection : kProjections) {
    SCOPED_TRACE(projection.front());
    // The fields as jq's paths: a.b is ["a","b"].
    std::string paths;
    for (const std::string& field : projection) {
      std::string steps = field;
      for (size_t dot; (dot = steps.find('.')) != std::string::npos;) {
        steps.replace(dot, 1, "\",\"");
      }
      paths += std::string(paths.empty() ? "" : ",") + "[\"" + steps + "\"]";
    }
    std::vector<std::string> inputs;
    for (const Json& json : jsons) {
      inputs.push_back(R"({"d":)" + json.Text() + R"(,"p":[)" + paths + "]}");
    }
    const std::vector<std::string> expected = JqLines(inputs, kPick);

    const std::vector<StringRef> fields(projection.begin(), projection.end());
    std::vector<JsonRecord*> read(keys.size(), nullptr);
    int* errors = nullptr;
    ASSERT_EQ(
        jsonGet(rig.table(), &arena, refs.data(), static_cast<uint32_t>(refs.size()), fields.data(),
                static_cast<uint32_t>(fields.size()), &errors, read.data(), false),
        0);
    std::vector<std::string> got;
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(errors[i], 0);
      got.push_back(read[i] != nullptr ? TextOf(read[i]->getDocument()) : "{}");
    }
    EXPECT_EQ(CanonicalLines(got), expected);
  }
  apiCommonFreeArenas(arena.getNext());
}

TEST(DocumentTable, AProjectionReadsWhatJqPicksOut) {
  ExpectProjectionsAsJqPicks(DocumentRig::Layout());
}

// The same where a, above the family at a.b, is the default family's.
TEST(DocumentTable, AProjectionOfADefaultFieldReadsTheFamiliesBelowIt) {
  ExpectProjectionsAsJqPicks({.families = {{1, "default"}, {3, "fab"}, {4, "fc"}},
                              .document = true,
                              .paths = {{3, "a.b"}, {4, "c"}}});
}

// Records kept from a long scan stay whole after the scanner has freed the batches they came
// from.
TEST(DocumentTable, ScannedRecordsOutliveTheScannersBuffers) {
  DocumentRig rig(DocumentRig::Layout({"k05000"}));
  constexpr int kRows = 10000;
  std::vector<Json> jsons;
  for (int i = 0; i < kRows; ++i) {
    Json doc{.kind = Json::kMap};
    Json a{.kind = Json::kMap};
    a.members.emplace_back("b", Json{.kind = Json::kInt, .number = i});
    a.members.emplace_back("n", Json{.kind = Json::kString, .text = "row" + std::to_string(i)});
    doc.members.emplace_back("a", a);
    doc.members.emplace_back("x", Json{.kind = Json::kInt, .number = -i});
    jsons.push_back(doc);
  }
  Arena arena;
  std::vector<std::string> keys;
  const auto outcomes = PutAll(rig, arena, jsons, keys);
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kRows));

  VektCScan scan;
  std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table()));
  ASSERT_NE(scanner, nullptr);
  Arena kept;
  std::vector<JsonRecord*> records;
  while (JsonRecord* record = jsonScanNext(rig.table(), *scanner, &kept)) records.push_back(record);
  scanner->Close();
  scanner.reset();
  ASSERT_EQ(records.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]->rowKey().view(), keys[i]);
    int64_t b = 0, x = 0;
    ASSERT_EQ(records[i]->getLong("a.b", &b), 0);
    ASSERT_EQ(records[i]->getLong("x", &x), 0);
    EXPECT_EQ(b, i);
    EXPECT_EQ(x, -i);
    StringValue* n = records[i]->getString("a.n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n->data), n->len),
              "row" + std::to_string(i));
  }
}

// A row that does not decode ends that call with null, and the scan goes on after it.
TEST(DocumentTable, AScanGoesOnAfterARowThatDoesNotDecode) {
  DocumentRig rig;
  RandomJson random(5);
  std::vector<Json> jsons = {random.Map(0), random.Map(0), random.Map(0)};
  Arena arena;
  std::vector<std::string> keys;
  PutAll(rig, arena, jsons, keys);
  // Between the first and the second row, one whose family holds bytes that are no document.
  const std::string badKey = Key(0) + "x";
  const std::string garbage = "\xff\xff\xff\xff";
  VektCPut bad(static_cast<char>(TYPE_PUT_ROW), reinterpret_cast<const uint8_t*>(badKey.data()),
               badKey.size(), true, false, false, 0, 0);
  bad.getRowConstraint().addColumn("fc", 2, nullptr, 0, true, 4, garbage.data(),
                                   static_cast<uint32_t>(garbage.size()));
  std::vector<ApiCommonPut*> rows = {&bad};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table(), rig.buffers, true, true, false), 0);

  VektCScan scan;
  std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table()));
  ASSERT_NE(scanner, nullptr);
  std::vector<std::string> got;
  {
    Quiet quiet;
    for (int call = 0; call < 5; ++call) {
      JsonRecord* record = jsonScanNext(rig.table(), *scanner, &arena);
      got.push_back(record ? std::string(record->rowKey().view()) : "(null)");
    }
  }
  scanner->Close();
  EXPECT_EQ(got, (std::vector<std::string>{keys[0], "(null)", keys[1], keys[2], "(null)"}));
  apiCommonFreeArenas(arena.getNext());
}

}  // namespace
}  // namespace vekt::fs
