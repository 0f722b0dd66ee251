// Decoding document rows from their families' pieces, and the map of family paths, without a
// cluster: the pieces are made by the format's own family split or written by hand.
#include "table/document/json_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/document/family_split.h"
#include "table/document/cf_id_path_map.h"
#include "tests/format/support.h"
#include "tests/table/document/document_rig.h"

namespace vekt::fs {
namespace {

// A family's stored document: a root whose member "v" holds `value`, or none for a deleted
// family, with the times a writer gives it.
std::string FamilyPiece(Arena* arena, DocValue* value) {
  Document* root = Document::Alloc(arena, true, false);
  root->SetUpdateTimeValid();
  root->SetDeleteTimeValid();
  if (value != nullptr) root->set(StringRef(kdummyKeyName, kdummyKeyLen), value);
  return Serialize(root);
}

DocValue* MapOf(Arena* arena, const Json& json) {
  DocValue* value = DocValue::Alloc(arena);
  value->SetDocument(MakeDocument(arena, json, false));
  return value;
}

Json Members(std::vector<std::pair<std::string, int64_t>> members) {
  Json map{.kind = Json::kMap};
  for (auto& [name, number] : members) {
    map.members.emplace_back(name, Json{.kind = Json::kInt, .number = number});
  }
  return map;
}

struct Row {
  // Pieces by family id, in the order given.
  void Add(int32_t id, std::string bytes) { pieces.emplace_back(id, std::move(bytes)); }

  // The decoded document's text, or the error.
  std::string Decode(const CfIdPathMap& map, int* err = nullptr) {
    const std::string text = DecodedText(map, err);
    return text.empty() ? "" : Canonical(text);
  }

  // As written by the decoder, not yet in canonical form; empty on an error.
  std::string DecodedText(const CfIdPathMap& map, int* err = nullptr) {
    std::vector<PerCFRowCol> records;
    for (const auto& [id, bytes] : pieces) records.push_back({id, StringRef(bytes)});
    std::vector<PerCFRowCol*> pointers;
    for (PerCFRowCol& record : records) pointers.push_back(&record);
    JsonRecord record("k", 1, &arena, true, false, false);
    const int result = JsonCoDec::decode(&arena, map, pointers.data(),
                                         static_cast<int>(pointers.size()), &record, 0);
    if (err != nullptr) *err = result;
    if (result != 0) {
      EXPECT_EQ(record.getDocument(), nullptr);
      return "";
    }
    return TextOf(record.getDocument());
  }

  Arena arena;
  std::vector<std::pair<int32_t, std::string>> pieces;
};

IdToJsonPath Paths() { return {{1, ""}, {2, "a"}, {3, "a.b"}, {4, "c"}}; }

TEST(JsonCoDec, TheSplitOfAnyDocumentDecodesBackInAnyOrderOfItsPieces) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  RandomJson random(7);
  // Each seed's document, then its two decodings; all put in canonical form by one run of jq.
  constexpr int kSeeds = 60;
  std::vector<std::string> texts;
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const Json json = random.Map(0);
    Row row;
    SerFamInfo** families = getPerFamilySerBuffers(&row.arena, MakeDocument(&row.arena, json),
                                                   paths, {1, 2, 3, 4}, nullptr);
    ASSERT_NE(families, nullptr);
    for (int i = 0; i < 4; ++i) {
      if (families[i]->serBuf != nullptr) {
        row.Add(static_cast<int32_t>(families[i]->famId),
                std::string(families[i]->serBuf, families[i]->serBufSize));
      }
    }
    texts.push_back(json.Text());
    int err = 0;
    texts.push_back(row.DecodedText(map, &err));
    ASSERT_EQ(err, 0);
    // The default family last, and the others turned round.
    std::reverse(row.pieces.begin(), row.pieces.end());
    texts.push_back(row.DecodedText(map, &err));
    ASSERT_EQ(err, 0);
  }
  const std::vector<std::string> canonical = CanonicalLines(texts);
  ASSERT_EQ(canonical.size(), texts.size());
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(canonical[3 * seed + 1], canonical[3 * seed]);
    EXPECT_EQ(canonical[3 * seed + 2], canonical[3 * seed]);
  }
}

TEST(JsonCoDec, GraftsFollowTheFamilyPaths) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  const struct {
    const char* name;
    std::string defaultDoc;  // Members of the default family, as JSON.
    std::vector<std::pair<int32_t, Json>> families;
    std::string expected;
  } kCases[] = {
      {"a path made where there was nothing",
       "",
       {{3, Members({{"n", 1}})}},
       R"({"a":{"b":{"n":1}}})"},
      {"a family's map joins the map that a deeper one made",
       "",
       {{2, Members({{"x", 1}})}, {3, Members({{"n", 2}})}},
       R"({"a":{"b":{"n":2},"x":1}})"},
      {"beside the default family's fields",
       "z",
       {{4, Members({{"n", 3}})}},
       R"({"c":{"n":3},"z":5})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row;
    if (!c.defaultDoc.empty()) {
      row.Add(1, Serialize(MakeDocument(&row.arena, Members({{c.defaultDoc, 5}}))));
    }
    for (const auto& [id, json] : c.families)
      row.Add(id, FamilyPiece(&row.arena, MapOf(&row.arena, json)));
    EXPECT_EQ(row.Decode(map), Canonical(c.expected));
  }
}

// A family whose path has an array step lands in the array as an element at the step's index,
// whether the path makes the array or the default family holds it; the row reads at that path.
TEST(JsonCoDec, AGraftIntoAnArrayIsAnElementAtItsIndex) {
  IdToJsonPath paths = {{1, ""}, {2, "a[1]"}, {3, "d[0]"}, {4, "a.b"}};
  const CfIdPathMap map(false, &paths);
  const Json array{.kind = Json::kArray,
                   .members = {{"", Json{.kind = Json::kInt, .number = 7}},
                               {"", Json{.kind = Json::kInt, .number = 8}}}};
  const struct {
    const char* name;
    bool defaultArray;  // The default family holds "a": [7, 8].
    int32_t family;
    const char* at;  // Where the graft is found.
    std::string expected;
  } kCases[] = {
      {"an array that the path makes", false, 3, "d[0]", R"({"d":[{"n":1}]})"},
      {"in place of an element of the default family's array", true, 2, "a[1]",
       R"({"a":[7,{"n":1}]})"},
      // Inside an array a name is read as an index: "b" as 0. The element that it replaces goes,
      // and the graft takes the end of the array's slots.
      {"a member step inside the default family's array", true, 4, "a[0]", R"({"a":[8,{"n":1}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row;
    if (c.defaultArray) {
      Json base{.kind = Json::kMap};
      base.members.emplace_back("a", array);
      row.Add(1, Serialize(MakeDocument(&row.arena, base)));
    }
    row.Add(c.family, FamilyPiece(&row.arena, MapOf(&row.arena, Members({{"n", 1}}))));
    std::vector<PerCFRowCol> pieces;
    for (const auto& [id, bytes] : row.pieces) pieces.push_back({id, StringRef(bytes)});
    std::vector<PerCFRowCol*> pointers;
    for (PerCFRowCol& piece : pieces) pointers.push_back(&piece);
    JsonRecord record("k", 1, &row.arena, true, false, false);
    ASSERT_EQ(JsonCoDec::decode(&row.arena, map, pointers.data(), static_cast<int>(pointers.size()),
                                &record, 0),
              0);
    EXPECT_EQ(Canonical(TextOf(record.getDocument())), Canonical(c.expected));
    const DocKeyValue* grafted =
        record.getDocument()->GetKeyValueAtPath(c.at, static_cast<uint32_t>(strlen(c.at)));
    ASSERT_NE(grafted, nullptr);
    EXPECT_EQ(grafted->GetType(), FIELD_TYPE_DOCUMENT);
  }
}

TEST(JsonCoDec, AFamilyThatWasDeletedBecomesANullThatCarriesTheDelete) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  Row row;
  row.Add(4, FamilyPiece(&row.arena, nullptr));
  std::vector<PerCFRowCol> pieces = {{4, StringRef(row.pieces[0].second)}};
  PerCFRowCol* pointer = &pieces[0];
  JsonRecord record("k", 1, &row.arena, true, false, false);
  ASSERT_EQ(JsonCoDec::decode(&row.arena, map, &pointer, 1, &record, 0), 0);
  DocKeyValue* c = record.getDocument()->GetKeyValueAtPath("c", 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetType(), FIELD_TYPE_NULL);
  EXPECT_EQ(*c->GetDeleteTime(), kRefTime);
}

TEST(JsonCoDec, RowsThatCannotBeDecodedLeaveTheRecordWithoutADocument) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, std::string>> pieces;
    int err;
  } kCases[] = {
      {"a family of a newer schema", {{9, "x"}}, ENOENT},
      {"an empty piece", {{1, ""}}, EINVAL},
      {"a piece that does not parse", {{2, "\xff\xff\xff"}}, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Row row;
    row.pieces = c.pieces;
    int err = 0;
    row.Decode(map, &err);
    if (c.err == EINVAL) {
      EXPECT_NE(err, 0);
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
  // No pieces at all: an empty document.
  Row none;
  EXPECT_EQ(none.Decode(map), Canonical("{}"));
}

TEST(JsonCoDec, ADeletedNodeOfTheDefaultFamilyTakesNoGraft) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  Row row;
  Document* base = MakeDocument(&row.arena, Members({{"a", 1}}));
  base->SetRowTs({20, 0});
  DocKeyValue* a = base->GetKeyValueAtIndex(0);
  a->SetCreateTime({5, 0});
  a->SetUpdateTime({9, 0});
  a->SetDeleteTime({9, 0});
  row.Add(1, Serialize(base, true));  // With its own times, as a server returns them.
  row.Add(3, FamilyPiece(&row.arena, MapOf(&row.arena, Members({{"n", 1}}))));
  EXPECT_EQ(row.Decode(map), Canonical(R"({"a":1})"));
}

// A family path that runs through a scalar of the default family leaves the scalar, and beside
// it a map of the same name for the family's value.
TEST(JsonCoDec, AScalarOnAFamilyPathStaysBesideTheGraft) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  Row row;
  row.Add(1, Serialize(MakeDocument(&row.arena, Members({{"a", 5}}))));
  row.Add(3, FamilyPiece(&row.arena, MapOf(&row.arena, Members({{"n", 1}}))));
  std::vector<PerCFRowCol> pieces;
  for (const auto& [id, bytes] : row.pieces) pieces.push_back({id, StringRef(bytes)});
  PerCFRowCol* pointers[] = {&pieces[0], &pieces[1]};
  JsonRecord record("k", 1, &row.arena, true, false, false);
  ASSERT_EQ(JsonCoDec::decode(&row.arena, map, pointers, 2, &record, 0), 0);
  std::vector<FIELDTYPE> named;
  for (const DocKeyValue* node : record.getDocument()->children()) {
    if (node->key().view() == "a") named.push_back(node->GetType());
  }
  EXPECT_EQ(named, (std::vector<FIELDTYPE>{FIELD_TYPE_INT64, FIELD_TYPE_DOCUMENT}));
}

// The row's time stands in for the reference time, and the root is at least as new as what was
// grafted under it.
TEST(JsonCoDec, TheRowTimeReplacesTheReferenceTime) {
  IdToJsonPath paths = Paths();
  const CfIdPathMap map(false, &paths);
  Row row;
  row.Add(3, FamilyPiece(&row.arena, MapOf(&row.arena, Members({{"n", 1}}))));
  PerCFRowCol piece{3, StringRef(row.pieces[0].second)};
  PerCFRowCol* pointer = &piece;
  JsonRecord record("k", 1, &row.arena, true, false, false);
  ASSERT_EQ(JsonCoDec::decode(&row.arena, map, &pointer, 1, &record, 1000), 0);
  Document* doc = record.getDocument();
  const DocKeyValue* b = doc->GetKeyValueAtPath("a.b", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b->GetUpdateTime(), (TimeAndUniq{1000, 0}));
  EXPECT_FALSE(doc->GetUpdateTime()->IsEarlierThan(*b->GetUpdateTime()));
  EXPECT_FALSE(doc->GetKeyValueAtPath("a", 1)->GetUpdateTime()->IsEarlierThan(*b->GetUpdateTime()));
}

TEST(CfIdPathMap, ReplacesAndRendersAsItsTextSays) {
  IdToJsonPath paths;
  CfIdPathMap map(false, &paths);
  EXPECT_EQ(map.Lookup(2), nullptr);
  bool inserted = false;
  EXPECT_EQ(map.InsertOrReplace(2, "a.b", &inserted), std::nullopt);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.ToString(), "isShare(0), size(1)\ncfid(2), cfPath(a.b), lookup(3:a.b)\n");
  const std::string* stored = map.Lookup(2);
  EXPECT_EQ(map.InsertOrReplace(2, "a.b", &inserted), std::nullopt);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(map.Lookup(2), stored);
  EXPECT_EQ(map.InsertOrReplace(2, "c", &inserted), "a.b");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.Lookup(2), "c");
  map.Clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.Lookup(2), nullptr);

  IdToJsonPath empty;
  EXPECT_EQ(CfIdPathMap(true, &empty).ToString(), "isShare(1), size(0)\n");
}

// Readers of a shared map see an id's old text or its new one, whole, while it is replaced and
// the map reset.
TEST(CfIdPathMap, ReadersOfASharedMapSeeWholeTexts) {
  IdToJsonPath paths;
  CfIdPathMap map(true, &paths);
  const std::string texts[] = {"first.path", std::string(100, 'x')};
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  std::atomic<int> bad = 0;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::string seen;
      while (!done) {
        if (map.LookupCopy(1, &seen) && seen != texts[0] && seen != texts[1]) ++bad;
        (void)map.ToString();
      }
    });
  }
  bool inserted = false;
  for (int i = 0; i < 2000; ++i) {
    (void)map.InsertOrReplace(1, texts[i % 2], &inserted);
    if (i % 100 == 99) map.Clear();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
}

// Rows decode whole with a shared map that a refresh changes meanwhile: the family lands at its
// old path or its new one, or the row fails for a family that the map has just dropped.
TEST(CfIdPathMap, RowsDecodeWhileASharedMapChanges) {
  Row row;
  row.Add(1, Serialize(MakeDocument(&row.arena, Members({{"z", 5}}))));
  row.Add(4, FamilyPiece(&row.arena, MapOf(&row.arena, Members({{"n", 3}}))));
  std::vector<PerCFRowCol> pieces;
  for (const auto& [id, bytes] : row.pieces) pieces.push_back({id, StringRef(bytes)});
  PerCFRowCol* pointers[] = {&pieces[0], &pieces[1]};
  const auto decode = [&](const CfIdPathMap& map, int* err) {
    Arena arena;
    JsonRecord record("k", 1, &arena, true, false, false);
    *err = JsonCoDec::decode(&arena, map, pointers, 2, &record, 0);
    return *err == 0 ? TextOf(record.getDocument()) : "";
  };
  // Longer than a short string keeps in itself.
  const std::string paths[] = {"c", std::string(40, 'q')};
  std::vector<std::string> expected;
  for (const std::string& path : paths) {
    IdToJsonPath fixed = {{1, ""}, {4, path}};
    int err = 0;
    expected.push_back(decode(CfIdPathMap(false, &fixed), &err));
    ASSERT_EQ(err, 0);
  }

  IdToJsonPath table;
  CfIdPathMap map(true, &table);
  bool inserted = false;
  (void)map.InsertOrReplace(1, "", &inserted);
  (void)map.InsertOrReplace(4, paths[0], &inserted);
  std::atomic<bool> done = false;
  std::thread refresh([&] {
    for (int i = 0; !done; ++i) {
      (void)map.InsertOrReplace(4, paths[i % 2], &inserted);
      if (i % 50 == 49) {
        map.Clear();
        (void)map.InsertOrReplace(1, "", &inserted);
      }
    }
  });
  int bad = 0;
  {
    Quiet quiet;
    for (int i = 0; i < 2000; ++i) {
      int err = 0;
      const std::string text = decode(map, &err);
      if (err != ENOENT && text != expected[0] && text != expected[1]) ++bad;
    }
  }
  done = true;
  refresh.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vekt::fs
