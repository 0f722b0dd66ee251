// Document gets: which family and qualifier each field path reads, what the get asks of the table
// service for a projection, and what a get reports for rows that are missing or do not decode.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/document/document_ops.h"
#include "table/document/family_lookup.h"
#include "table/ops/get_calls.h"
#include "table/ops/puts.h"
#include "table/ops/table_admin_ops.h"
#include "table/request/put.h"
#include "tests/format/support.h"
#include "tests/table/document/document_rig.h"

namespace vekt::fs {
namespace {

TEST(FamilyLookup, AFieldBelongsToTheLongestFamilyPathAboveIt) {
  DocumentRig rig;
  // Each row gives a field path, then the id and name of the family that must hold it and the
  // qualifier inside that family. In a family with a path of its own, v stands for that path, so
  // a.b.c in family a.b becomes v.c; the default family keeps the whole path. Matching goes by
  // whole components from the start, so x.a.b does not reach a.b.
  const struct {
    const char* field;
    uint32_t id;
    const char* name;
    const char* qualifier;
  } kCases[] = {
      {"a.b.c", 3, "a.b", "v.c"},   {"a.b", 3, "a.b", "v"},           {"a", 2, "a", "v"},
      {"a.bc", 2, "a", "v.bc"},  // Not under a.b: its second component is another name.
      {"a[2].b", 2, "a", "v[2].b"}, {"x.a.b", 1, "default", "x.a.b"}, {"cc", 1, "default", "cc"},
      {"", 1, "default", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    Arena arena;
    const std::string field = c.field;
    const char* qualifier = nullptr;
    const char* name = nullptr;
    uint32_t qualifierSize = 0, nameSize = 0, id = 0;
    ASSERT_EQ(
        GetFamilyNameAndId(rig.table(), &arena, field.data(), static_cast<uint32_t>(field.size()),
                           &qualifier, &qualifierSize, &name, &nameSize, &id),
        0);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(std::string(name, nameSize), c.name);
    EXPECT_EQ(std::string(qualifier, qualifierSize), c.qualifier);
  }

  // A field also reads the families below it, whole.
  Arena arena;
  const StringRef a("a");
  RowConstraint rc;
  ASSERT_EQ(getJsonRowConstraint(rig.table(), &rc, &arena, &a, 1), 0);
  std::vector<std::pair<int, std::vector<std::string>>> asked;
  for (const Qualifier& q : rc.qualifiers()) {
    asked.emplace_back(q.family(),
                       std::vector<std::string>(q.qualifiers().begin(), q.qualifiers().end()));
  }
  // a.b is a family below a, so a field of a alone has to ask for both: v in family 2 is what that
  // family holds of a, and v in family 3 is all of a.b.
  EXPECT_EQ(asked, (std::vector<std::pair<int, std::vector<std::string>>>{{2, {"v"}}, {3, {"v"}}}));
}

TEST(FamilyLookup, TheRowConstraintListsFamiliesByIdWithTheirQualifiers) {
  // The families are declared as 1, 5, 2 and the fields lead to 5, 2, 5, 1, so neither order
  // already has the ids ascending.
  DocumentRig rig({.families = {{1, "default"}, {5, "f5"}, {2, "f2"}},
                   .document = true,
                   .paths = {{5, "a"}, {2, "c"}}});
  Arena arena;
  const std::vector<StringRef> fields = {"a.b", "c", "a.x", ""};
  RowConstraint rc;
  ASSERT_EQ(getJsonRowConstraint(rig.table(), &rc, &arena, fields.data(), 4), 0);
  EXPECT_EQ(rc.maxversions(), 1);
  ASSERT_EQ(rc.qualifiers_size(), 3);
  EXPECT_EQ(rc.qualifiers(0).family(), 1);
  // The empty path is kept as an empty qualifier here, whereas the request that a get sends for it
  // carries none.
  EXPECT_EQ(std::vector<std::string>(rc.qualifiers(0).qualifiers().begin(),
                                     rc.qualifiers(0).qualifiers().end()),
            std::vector<std::string>{""});
  EXPECT_EQ(rc.qualifiers(1).family(), 2);
  EXPECT_EQ(rc.qualifiers(2).family(), 5);
  // a.b and a.x both fall to family 5 and share its one entry; they are sorted because their order
  // inside it does not matter.
  std::vector<std::string> five(rc.qualifiers(2).qualifiers().begin(),
                                rc.qualifiers(2).qualifiers().end());
  std::sort(five.begin(), five.end());
  EXPECT_EQ(five, (std::vector<std::string>{"v.b", "v.x"}));

  // No fields means no restriction, so the constraint names no family but still limits the read to
  // one version.
  RowConstraint none;
  ASSERT_EQ(getJsonRowConstraint(rig.table(), &none, &arena, nullptr, 0), 0);
  EXPECT_EQ(none.maxversions(), 1);
  EXPECT_EQ(none.qualifiers_size(), 0);
}

// Puts one document whose fields fall into four families: a.x in 2, a.b.c in 3, c in 4 and z in
// the default. key and arena are declared below the constructor but initialized before its body
// runs, so it can use them.
struct Stored {
  explicit Stored(DocumentRig& rig) {
    // {"a":{"b":{"c":1},"x":2},"c":3,"z":4}
    Json a{.kind = Json::kMap};
    Json b{.kind = Json::kMap};
    b.members.emplace_back("c", Json{.kind = Json::kInt, .number = 1});
    a.members.emplace_back("b", b);
    a.members.emplace_back("x", Json{.kind = Json::kInt, .number = 2});
    Json doc{.kind = Json::kMap};
    doc.members.emplace_back("a", a);
    doc.members.emplace_back("c", Json{.kind = Json::kInt, .number = 3});
    doc.members.emplace_back("z", Json{.kind = Json::kInt, .number = 4});
    // The record and outcomes are both on the stack while the put refers to them, so the
    // constructor must not return before the put has been reported; the flush and the wait below
    // see to that.
    JsonRecord record(key.data(), key.size(), &arena, true, false, false);
    record.setDocument(MakeDocument(&arena, doc));
    JsonRecord* records[] = {&record};
    Outcomes outcomes;
    EXPECT_EQ(jsonPut(rig.table(), rig.buffers, &arena, records, 1, &Outcomes::Deliver, &outcomes,
                      false, {}),
              0);
    EXPECT_EQ(apiCommonFlushPuts(rig.table()), 0);
    outcomes.WaitFor(1);
  }
  std::string key = "doc";
  Arena arena;
};

// A projection asks for the families of its fields with their qualifiers inside them, and for
// the families below a field whole; the empty path asks for the default family whole.
TEST(DocumentGet, AProjectionAsksForTheFamiliesOfItsFields) {
  DocumentRig rig;
  Stored stored(rig);
  // asked is what the one get request must carry, by ascending family id: {2, {"v.x"}} is a single
  // field of family 2, while {1, {}} has no qualifiers and means the whole family. With no fields,
  // no family is listed and the whole document comes back.
  const struct {
    std::vector<StringRef> fields;
    std::vector<std::pair<int, std::vector<std::string>>> asked;
    const char* read;
  } kCases[] = {
      {{"a.b.c"}, {{3, {"v.c"}}}, R"({"a":{"b":{"c":1}}})"},
      {{"z", "a.x"}, {{1, {"z"}}, {2, {"v.x"}}}, R"({"a":{"x":2},"z":4})"},
      {{"a"}, {{2, {"v"}}, {3, {"v"}}}, R"({"a":{"b":{"c":1},"x":2}})"},
      // The empty path reads the default family whole.
      {{""}, {{1, {}}}, R"({"z":4})"},
      {{}, {}, R"({"a":{"b":{"c":1},"x":2},"c":3,"z":4})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.read);
    rig.ops.cluster.ClearCalls();
    Arena arena;
    const StringRef key(stored.key);
    JsonRecord* record = nullptr;
    int* errors = nullptr;
    ASSERT_EQ(jsonGet(rig.table(), &arena, &key, 1, c.fields.data(),
                      static_cast<uint32_t>(c.fields.size()), &errors, &record, false),
              0);
    EXPECT_EQ(errors[0], 0);
    const auto gets = rig.ops.cluster.Requests<GetRequest>(GetProc);
    ASSERT_EQ(gets.size(), 1u);
    std::vector<std::pair<int, std::vector<std::string>>> asked;
    for (const Qualifier& q : gets[0].keys(0).constraint().qualifiers()) {
      asked.emplace_back(q.family(),
                         std::vector<std::string>(q.qualifiers().begin(), q.qualifiers().end()));
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) continue;
    EXPECT_EQ(Canonical(TextOf(record->getDocument())), Canonical(c.read));
    apiCommonFreeArenas(arena.getNext());
  }
}

TEST(DocumentGet, MissingRowsAreNullAndARowThatDoesNotDecodeFailsOnlyItself) {
  DocumentRig rig;
  Stored stored(rig);
  // A row whose default family holds bytes that are no document.
  const std::string badKey = "bad";
  const std::string garbage = "\xff\xff\xff\xff";
  VektCPut bad(static_cast<char>(TYPE_PUT_ROW), reinterpret_cast<const uint8_t*>(badKey.data()),
               badKey.size(), true, false, false, 0, 0);
  // The plain put takes raw bytes, so the default family, id 1 with a name of 7 characters, ends
  // up with something that does not decode.
  bad.getRowConstraint().addColumn("default", 7, nullptr, 0, true, 1, garbage.data(),
                                   static_cast<uint32_t>(garbage.size()));
  std::vector<ApiCommonPut*> rows = {&bad};
  ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table(), rig.buffers, true, true, false), 0);

  const struct {
    std::vector<std::string> keys;
    // Whether the call as a whole fails follows the last key: with bad first it returns 0, with
    // bad last it does not.
    bool failedLast;
  } kCases[] = {{{"bad", "none", "doc"}, false}, {{"doc", "none", "bad"}, true}};
  for (const auto& c : kCases) {
    Arena arena;
    std::vector<StringRef> keys(c.keys.begin(), c.keys.end());
    std::vector<JsonRecord*> records(3, nullptr);
    int* errors = nullptr;
    const int err = [&] {
      Quiet quiet;
      return jsonGet(rig.table(), &arena, keys.data(), 3, &errors, records.data());
    }();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(c.keys[i]);
      // A missing row and a row that does not decode both give a null record; the error tells them
      // apart, 0 for none and nonzero for bad.
      EXPECT_EQ(records[i] != nullptr, c.keys[i] == "doc");
      EXPECT_EQ(errors[i] != 0, c.keys[i] == "bad");
    }
    EXPECT_EQ(err != 0, c.failedLast);
    apiCommonFreeArenas(arena.getNext());
  }

  // A record entry that is already set fails the call before anything is read.
  Arena arena;
  const StringRef key(stored.key);
  // Any address other than null will do, because the get must refuse the slot without following
  // it.
  JsonRecord* set = reinterpret_cast<JsonRecord*>(&arena);
  int* errors = nullptr;
  rig.ops.cluster.ClearCalls();
  {
    Quiet quiet;
    EXPECT_EQ(jsonGet(rig.table(), &arena, &key, 1, &errors, &set), EINVAL);
    EXPECT_EQ(jsonGet(rig.table(), &arena, nullptr, 1, &errors, &set), EINVAL);
  }
  // A refused call leaves errors untouched, so a caller must check the return value before it
  // indexes the array.
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(rig.ops.cluster.Count(GetProc), 0u);
}

// A get that is the first call on a table still reads its rows as documents.
TEST(DocumentGet, AFirstGetLoadsTheTablesSchema) {
  DocumentRig rig;
  Stored stored(rig);
  // The puts in Stored already used the rig's own table state, so a second state on the same inode
  // is made to have one that no call has touched.
  TableState fresh(*rig.ops.inode, rig.ops.client.get(), rig.ops.client.get());
  OpTable table{*rig.ops.client, fresh};
  Arena arena;
  const StringRef key(stored.key);
  JsonRecord* record = nullptr;
  int* errors = nullptr;
  ASSERT_EQ(jsonGet(table, &arena, &key, 1, &errors, &record), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Canonical(TextOf(record->getDocument())),
            Canonical(R"({"a":{"b":{"c":1},"x":2},"c":3,"z":4})"));
  apiCommonFreeArenas(arena.getNext());
}

// A caller that reuses its arena for two gets keeps both chains of reply arenas.
TEST(DocumentGet, ReplyArenasJoinTheEndOfTheCallersChain) {
  DocumentRig rig;
  Stored stored(rig);
  Arena arena;
  const StringRef key(stored.key);
  JsonRecord* first = nullptr;
  JsonRecord* second = nullptr;
  int* errors = nullptr;
  ASSERT_EQ(jsonGet(rig.table(), &arena, &key, 1, &errors, &first), 0);
  ASSERT_EQ(jsonGet(rig.table(), &arena, &key, 1, &errors, &second), 0);
  const std::string expected = Canonical(TextOf(second->getDocument()));
  // Both read the same row; the first record's document is still whole.
  EXPECT_EQ(Canonical(TextOf(first->getDocument())), expected);
  // Each get adds one reply arena. A second get that replaced the head of the chain instead of
  // joining its end would leave 1 here and lose the first.
  int chain = 0;
  for (Arena* at = arena.getNext(); at != nullptr; at = at->getNext()) ++chain;
  EXPECT_EQ(chain, 2);
  apiCommonFreeArenas(arena.getNext());
}

}  // namespace
}  // namespace vekt::fs
