// Documents put, read back, deleted and scanned through a document table of the mini cluster,
// which keeps each family's piece as it was sent; what comes back is compared as text after jq
// has made both sides canonical.
#include "table/document/document_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "table/filter/filter_serializer.h"
#include "table/ops/get_calls.h"
#include "table/ops/scans.h"
#include "table/ops/table_admin_ops.h"
#include "table/request/scan.h"
#include "table/scan/scanner.h"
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

}  // namespace
}  // namespace vekt::fs
