// Documents put and deleted under conditions that the stand-in judges with its own reader of
// documents; concurrent writers of one row checked against a SQLite model of the same changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/dbfilters.pb.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "tests/format/support.h"
#include "tests/table/document/document_rig.h"

namespace vekt::fs {
namespace {

// The field at `path` of family `family` equals `text`; without text, the field (or with an empty
// path the row) does not exist.
FilterMsg Condition(int family, const std::string& path, const char* text) {
  // Three messages are nested as bytes: the comparator inside the condition, the condition inside
  // the filter. Both kinds use EQUAL, so the choice of comparator is what turns the test into one
  // for absence.
  ComparatorProto comparator;
  if (text != nullptr) {
    BinaryComparatorProto binary;
    // The text form is compared even for numbers: Condition(1, "seq", "1") holds for a row whose
    // seq is the integer 1.
    binary.set_comparable(text);
    comparator.set_name("05f39865");
    comparator.set_serializedcomparator(binary.SerializeAsString());
  } else {
    comparator.set_name("8543f5eb");
    comparator.set_serializedcomparator(NullComparatorProto().SerializeAsString());
  }
  ConditionFilterProto condition;
  condition.set_familyid(family);
  condition.set_fieldpath(path);
  condition.mutable_filtercomparator()->set_compareop(EQUAL);
  *condition.mutable_filtercomparator()->mutable_comparator() = comparator;
  FilterMsg message;
  message.set_id("8cbdcd12");
  message.set_serializedstate(condition.SerializeAsString());
  return message;
}

// {"seq": seq, "writer": writer, "c": {"n": seq}}
JsonRecord* Meta(Arena* arena, const std::string& key, int64_t seq, const std::string& writer) {
  Json doc{.kind = Json::kMap};
  doc.members.emplace_back("seq", Json{.kind = Json::kInt, .number = seq});
  doc.members.emplace_back("writer", Json{.kind = Json::kString, .text = writer});
  // c.n repeats seq but lies in family 4, while seq and writer lie in family 1, so one put spans
  // two families.
  Json c{.kind = Json::kMap};
  c.members.emplace_back("n", Json{.kind = Json::kInt, .number = seq});
  doc.members.emplace_back("c", c);
  // The record keeps a pointer to the key's bytes, and callers pass temporaries such as the string
  // made from "a", so the key has to move into the arena that the record lives in.
  const char* bytes = CopyBytesToArena(arena, key.data(), key.size());
  auto* record = NewInArena<JsonRecord>(arena, bytes, key.size(), arena, true, false, false);
  record->setDocument(MakeDocument(arena, doc));
  return record;
}

// The stored document's text, or "" for none.
std::string Read(DocumentRig& rig, const std::string& key) {
  Arena arena;
  const StringRef ref(key);
  JsonRecord* record = nullptr;
  int* errors = nullptr;
  EXPECT_EQ(jsonGet(rig.table(), &arena, &ref, 1, &errors, &record), 0);
  const std::string text = record ? Canonical(TextOf(record->getDocument())) : "";
  apiCommonFreeArenas(arena.getNext());
  return text;
}

// What one call reported: entry i of errors and of executed belongs to record i, and result is the
// call's own return value.
struct Outcome {
  std::vector<int> errors;
  std::vector<bool> executed;
  int result = 0;
};

// Conditions pair with records by position, so a list that is not empty must be as long as
// records. The return value is stored and not asserted, since some callers expect a failure and
// still read both arrays, which the call must have set for n records even then.
Outcome Check(DocumentRig& rig, Arena& arena, std::vector<JsonRecord*> records,
              std::vector<FilterMsg*> conditions, bool isDelete = false) {
  int* errors = nullptr;
  bool* executed = nullptr;
  // An empty vector's data() need not be null, so having no conditions is passed as null
  // explicitly.
  FilterMsg** conds = conditions.empty() ? nullptr : conditions.data();
  const auto n = static_cast<uint32_t>(records.size());
  Outcome out;
  out.result = isDelete ? jsonCheckAndDelete(rig.table(), &arena, conds, records.data(), n, &errors,
                                             &executed, false)
                        : jsonCheckAndPut(rig.table(), &arena, conds, records.data(), n, &errors,
                                          &executed, false);
  out.errors.assign(errors, errors + n);
  out.executed.assign(executed, executed + n);
  return out;
}

// The steps share one rig and build on each other: a and b start at seq 1, then a moves to 2 and c
// appears at 1, then b moves to 5, and last c goes to 7.
TEST(DocumentCheckAndMutate, EachRecordGoesWhenItsConditionHolds) {
  DocumentRig rig;
  Arena arena;
  FilterMsg absent = Condition(1, "", nullptr);
  FilterMsg seqIsOne = Condition(1, "seq", "1");
  FilterMsg nIsOne = Condition(4, "c.n", "1");
  FilterMsg noWriter = Condition(1, "writer", nullptr);
  {
    const Outcome o = Check(rig, arena, {Meta(&arena, "a", 1, "w"), Meta(&arena, "b", 1, "w")},
                            {&absent, &absent});
    EXPECT_EQ(o.errors, (std::vector<int>{0, 0}));
    EXPECT_EQ(o.executed, (std::vector<bool>{true, true}));
  }
  {
    // The second's row exists, so its condition fails and nothing of it is written.
    const Outcome o =
        Check(rig, arena,
              {Meta(&arena, "a", 2, "x"), Meta(&arena, "b", 9, "x"), Meta(&arena, "c", 1, "x")},
              {&seqIsOne, &absent, &absent});
    // A condition that does not hold is no failure: the call returns 0 and b's error is 0, so
    // executed is the one sign that b was left alone.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.errors, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(o.executed, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(Read(rig, "a"), Canonical(R"({"c":{"n":2},"seq":2,"writer":"x"})"));
    EXPECT_EQ(Read(rig, "b"), Canonical(R"({"c":{"n":1},"seq":1,"writer":"w"})"));
  }
  {
    // Conditions on another family's field, and on a field that is there.
    const Outcome o = Check(rig, arena, {Meta(&arena, "b", 5, "y"), Meta(&arena, "c", 5, "y")},
                            {&nIsOne, &noWriter});
    EXPECT_EQ(o.executed, (std::vector<bool>{true, false}));
  }
  {
    // No conditions: every record is written.
    const Outcome o = Check(rig, arena, {Meta(&arena, "c", 7, "z")}, {});
    EXPECT_EQ(o.executed, std::vector<bool>{true});
    EXPECT_EQ(Read(rig, "c"), Canonical(R"({"c":{"n":7},"seq":7,"writer":"z"})"));
  }
}

TEST(DocumentCheckAndMutate, ADeleteTakesTheWholeRowOnlyWhenItsConditionHolds) {
  DocumentRig rig;
  Arena arena;
  FilterMsg absent = Condition(1, "", nullptr);
  ASSERT_EQ(Check(rig, arena, {Meta(&arena, "a", 1, "w")}, {&absent}).executed[0], true);
  FilterMsg seqIsTwo = Condition(1, "seq", "2");
  FilterMsg seqIsOne = Condition(1, "seq", "1");
  EXPECT_EQ(Check(rig, arena, {Meta(&arena, "a", 1, "w")}, {&seqIsTwo}, true).executed[0], false);
  EXPECT_NE(Read(rig, "a"), "");
  const Outcome o = Check(rig, arena, {Meta(&arena, "a", 1, "w")}, {&seqIsOne}, true);
  EXPECT_EQ(o.errors[0], 0);
  EXPECT_EQ(o.executed[0], true);
  EXPECT_EQ(Read(rig, "a"), "");
  // Read gives "" whenever the get returns no record, so the cluster's own store is asked as well
  // whether the row is gone.
  EXPECT_FALSE(rig.ops.cluster.Row(rig.ops.tableFid(), "a").has_value());
}

TEST(DocumentCheckAndMutate, TheResultIsTheLastRecordsOutcome) {
  DocumentRig rig;
  Arena arena;
  JsonRecord* broken = Meta(&arena, "x", 1, "w");
  broken->setDocument(nullptr);
  Quiet quiet;
  {
    const Outcome o = Check(rig, arena, {Meta(&arena, "a", 1, "w"), broken}, {});
    // The first record is written even though the call returns EINVAL, so a caller cannot take a
    // failed result to mean that nothing changed.
    EXPECT_EQ(o.result, EINVAL);
    EXPECT_EQ(o.errors, (std::vector<int>{0, EINVAL}));
    EXPECT_EQ(o.executed, (std::vector<bool>{true, false}));
  }
  {
    JsonRecord* other = Meta(&arena, "y", 1, "w");
    other->setDocument(nullptr);
    const Outcome o = Check(rig, arena, {other, Meta(&arena, "b", 1, "w")}, {});
    // With the bad record first the result is 0, so a caller has to look through errors to find
    // the failure of y.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.errors, (std::vector<int>{EINVAL, 0}));
  }
  {
    // A document with nothing to store, and no condition: the layer refuses it.
    JsonRecord* empty = Meta(&arena, "e", 1, "w");
    empty->setDocument(MakeDocument(&arena, Json{.kind = Json::kMap}));
    const Outcome o = Check(rig, arena, {empty}, {});
    EXPECT_EQ(o.errors, std::vector<int>{EINVAL});
    EXPECT_EQ(o.executed, std::vector<bool>{false});
  }
}

// A change log's conditional writes and gets tell the table service that they are its.
TEST(DocumentCheckAndMutate, AChangeLogsCallsSaySo) {
  DocumentRig rig;
  Arena arena;
  for (const bool changelog : {false, true}) {
    SCOPED_TRACE(changelog);
    rig.ops.cluster.ClearCalls();
    // Without conditions the second pass writes over the row that the first one left, so both
    // passes send the same kinds of call and differ in the flag.
    JsonRecord* records[] = {Meta(&arena, "a", 1, "w")};
    int* errors = nullptr;
    bool* executed = nullptr;
    ASSERT_EQ(
        jsonCheckAndPut(rig.table(), &arena, nullptr, records, 1, &errors, &executed, changelog),
        0);
    const StringRef key("a");
    JsonRecord* record = nullptr;
    ASSERT_EQ(jsonGet(rig.table(), &arena, &key, 1, nullptr, 0, &errors, &record, changelog), 0);
    EXPECT_NE(record, nullptr);
    const auto updates = rig.ops.cluster.Requests<UpdateAndGetRequest>(JsonUpdateAndGetProc);
    const auto gets = rig.ops.cluster.Requests<GetRequest>(GetProc);
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(updates[0].isreplop(), changelog);
    EXPECT_EQ(gets[0].isreplop(), changelog);
  }
  apiCommonFreeArenas(arena.getNext());
}

// Writers race to move one row's sequence number on, each only from the number it read. Every
// executed write must apply in a model that takes the same writes in sequence order, and the row
// must end as the model does.
TEST(DocumentCheckAndMutate, ConcurrentWritersAgreeWithAModel) {
  DocumentRig rig;
  struct Attempt {
    // The seq that the writer read, or 0 when there was no row; stored seqs start at 1, so 0 is
    // not ambiguous.
    int64_t from;
    std::string writer;
    bool executed;
  };
  std::mutex mutex;
  std::vector<Attempt> attempts;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and must outlive the threads, which the joins below ensure.
    writers.emplace_back([&, w] {
      const std::string name = "w" + std::to_string(w);
      for (int i = 0; i < 20; ++i) {
        Arena arena;
        const StringRef key("meta");
        JsonRecord* read = nullptr;
        int* errors = nullptr;
        ASSERT_EQ(jsonGet(rig.table(), &arena, &key, 1, &errors, &read), 0);
        int64_t seq = 0;
        if (read != nullptr) {
          ASSERT_EQ(read->getLong("seq", &seq), 0);
        }
        // seq is already copied out and read is only compared with null from here on, so the reply
        // arenas can go. The link is cleared next, or the arena would still point at freed arenas.
        apiCommonFreeArenas(arena.getNext());
        arena.setNext(nullptr);
        // The write is tied to what was read: a writer that saw no row needs it still missing, and
        // one that saw 7 needs it still at 7 before it writes 8. If two writers both read 7, at
        // most one may go through.
        FilterMsg condition = read == nullptr ? Condition(1, "", nullptr)
                                              : Condition(1, "seq", std::to_string(seq).c_str());
        FilterMsg* conds[] = {&condition};
        JsonRecord* records[] = {Meta(&arena, "meta", seq + 1, name)};
        bool* executed = nullptr;
        ASSERT_EQ(
            jsonCheckAndPut(rig.table(), &arena, conds, records, 1, &errors, &executed, false), 0);
        EXPECT_EQ(errors[0], 0);
        const std::lock_guard lock(mutex);
        attempts.push_back({seq, name, executed[0]});
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE meta (k TEXT PRIMARY KEY, seq INTEGER, writer TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Attempts were recorded in the order the lock was won, which need not be the order of the
  // writes, so they are sorted by the seq they started from.
  std::sort(attempts.begin(), attempts.end(),
            [](const Attempt& a, const Attempt& b) { return a.from < b.from; });
  int executed = 0;
  for (const Attempt& a : attempts) {
    if (!a.executed) continue;
    ++executed;
    const std::string sql =
        a.from == 0 ? "INSERT INTO meta VALUES ('meta', 1, '" + a.writer + "')"
                    : "UPDATE meta SET seq = " + std::to_string(a.from + 1) + ", writer = '" +
                          a.writer + "' WHERE k = 'meta' AND seq = " + std::to_string(a.from);
    // Two executed writes from 0 would both insert the key 'meta', and the primary key makes the
    // second fail here.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    // The WHERE on seq does the checking: if two writes from 3 had executed, the first would move
    // the model to 4 and the second would change no row. A gap shows the same way, because the
    // next write finds no row at its from.
    EXPECT_EQ(sqlite3_changes(db), 1) << "the write from " << a.from << " went twice or early";
  }
  EXPECT_GT(executed, 0);
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT seq, writer FROM meta", -1, &row, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  const int64_t seq = sqlite3_column_int64(row, 0);
  // SQLite keeps this text only until the statement is finalized, so it is copied first.
  const std::string writer = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
  sqlite3_finalize(row);
  sqlite3_close(db);
  // The first write starts from 0 and each executed one adds 1, so after 30 of them the model must
  // hold 30.
  EXPECT_EQ(seq, executed);
  EXPECT_EQ(Read(rig, "meta"),
            Canonical(R"({"c":{"n":)" + std::to_string(seq) + R"(},"seq":)" + std::to_string(seq) +
                      R"(,"writer":")" + writer + R"("})"));
}

}  // namespace
}  // namespace vekt::fs
