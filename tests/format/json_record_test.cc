// The record view of a document: what it passes on, and what it refuses.
#include "format/document/json_record.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/arena.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// The two records differ only in the last constructor argument, which decides whether a document
// exists from the start. The same calls run on both, so empty paths must be refused with and
// without one.
TEST(JsonRecord, EmptyPathsAndMissingDocumentsChangeNothing) {
  Arena arena;
  JsonRecord record("k", 1, &arena, true, false, true);
  JsonRecord bare("k", 1, &arena, true, false, false);
  ASSERT_NE(record.getDocument(), nullptr);
  ASSERT_EQ(bare.getDocument(), nullptr);
  for (JsonRecordBase* r :
       {static_cast<JsonRecordBase*>(&record), static_cast<JsonRecordBase*>(&bare)}) {
    // A path is empty without data and also with data but no size; the setters are tried with
    // both.
    r->set(StringRef(), int64_t{1});
    r->set(StringRef("x", 0), true);
    // 42 and 7 are marks: a refused getter must leave the caller's variable as it was.
    int64_t number = 42;
    int size = 7;
    EXPECT_EQ(r->getLong(StringRef(), &number), EINVAL);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(r->getArraySize(StringRef(), &size), EINVAL);
    EXPECT_EQ(r->getValue(StringRef()), nullptr);
    EXPECT_EQ(r->getString(StringRef()), nullptr);
    EXPECT_EQ(r->getArrayAndSize(StringRef(), &size), nullptr);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(r->getTimeStamp(), 0u);
  }
  EXPECT_EQ(Text(record.getDocument()), "{}");
  // The path is valid here, so the error comes from the missing document alone.
  EXPECT_EQ(bare.deleteField("a"), EINVAL);
}

TEST(JsonRecord, GettersAskForExactlyTheirType) {
  Arena arena;
  JsonRecord record("k", 1, &arena, true, false, true);
  record.set("n", int64_t{5});
  // The integer width is kept with the value, and getLong does not widen it.
  record.set("small", int16_t{3});
  record.set("s", "text");
  record.set("b", true);
  int64_t number = 0;
  bool flag = false;
  EXPECT_EQ(record.getLong("n", &number), 0);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(record.getLong("small", &number), EINVAL);  // Not a 64-bit integer.
  EXPECT_EQ(record.getBoolean("b", &flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(record.getBoolean("n", &flag), EINVAL);
  ASSERT_NE(record.getString("s"), nullptr);
  EXPECT_EQ(record.getString("n"), nullptr);
  EXPECT_EQ(record.getBytes("s"), nullptr);

  // Not an array: no array, and the count stays.
  int size = 9;
  EXPECT_EQ(record.getArray("n"), nullptr);
  EXPECT_EQ(record.getArrayAndSize("n", &size), nullptr);
  EXPECT_EQ(size, 9);
}

TEST(JsonRecord, ArraysComeBackInIndexOrderWithGaps) {
  Arena arena;
  JsonRecord record("k", 1, &arena, true, false, true);
  DocValue* values[] = {Long(&arena, 10), Long(&arena, 11), Long(&arena, 12)};
  // An array of DocValue pointers does not convert to one of JsonValue pointers, so each pointer
  // is converted by itself. The originals stay in values for the identity checks below.
  JsonValue* asJson[] = {values[0], values[1], values[2]};
  record.setArray("a", asJson, 3);
  // Deleting element 1 leaves a hole instead of closing the array up: the size stays 3 and slot 1
  // comes back null, so callers have to test each slot.
  ASSERT_EQ(record.deleteField("a[1]"), 0);
  int size = 0;
  JsonValue** got = record.getArrayAndSize("a", &size);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(got[0], values[0]);
  EXPECT_EQ(got[1], nullptr);
  EXPECT_EQ(got[2], values[2]);
  EXPECT_EQ(record.getArray("a")[2], values[2]);

  // An empty array differs from no array: the pointer is non-null and the count becomes 0, where a
  // wrong type gives null and leaves the count alone.
  record.setArray("empty", nullptr, 0);
  EXPECT_NE(record.getArray("empty"), nullptr);
  size = 5;
  EXPECT_NE(record.getArrayAndSize("empty", &size), nullptr);
  EXPECT_EQ(size, 0);
}

TEST(JsonRecord, DeletesTheWholeDocumentOnlyForAPathWithNoData) {
  Arena arena;
  JsonRecord record("k", 1, &arena, true, false, true);
  record.set("a", int64_t{1});
  // Data but no size goes to the document: the record does what its document does.
  Document twin(&arena, true, false);
  twin.setInt64("a", 1);
  const char* someData = "a";
  EXPECT_EQ(record.deleteField(StringRef(someData, 0)), twin.deleteField(StringRef(someData, 0)));
  EXPECT_EQ(Text(record.getDocument(), true), Text(&twin, true));
  // Removes whatever delete time the calls above left, so that the last check can only be met by
  // the delete that follows.
  record.getDocument()->ResetDeleteTime();
  EXPECT_EQ(record.deleteField(StringRef()), 0);
  EXPECT_TRUE(record.getDocument()->GetDeleteTime()->IsValidWithRefTime());
}

TEST(JsonRecord, SubRecordsAndTheirViews) {
  Arena arena;
  JsonRecord root("k", 1, &arena, true, false, true);
  JsonRecord sub("k", 1, &arena, false, false, true);
  sub.set("x", int64_t{7});
  root.set("m", &sub);
  JsonValue* map = root.getValue("m");
  ASSERT_NE(map, nullptr);
  // The sub-record is attached to its document, so the view is the record itself.
  EXPECT_EQ(JsonRecord::GetJsonRecordfromValue(map, nullptr), &sub);

  // A map with no record attached gets a new view on the arena, and none without an arena.
  root.set("p.q", int64_t{8});
  JsonValue* plain = root.getValue("p");
  EXPECT_EQ(JsonRecord::GetJsonRecordfromValue(plain, nullptr), nullptr);
  JsonRecord* view = JsonRecord::GetJsonRecordfromValue(plain, &arena);
  ASSERT_NE(view, nullptr);
  int64_t number = 0;
  EXPECT_EQ(view->getLong("q", &number), 0);
  EXPECT_EQ(number, 8);
  // p.q is a number, so there is no map to view, arena or not.
  EXPECT_EQ(JsonRecord::GetJsonRecordfromValue(root.getValue("p.q"), &arena), nullptr);

  // Anything but a record with a document is ignored.
  JsonRecord empty("k", 1, &arena, false, false, false);
  root.set("e", &empty);
  root.set("d", static_cast<JsonRecordBase*>(root.getDocument()));
  EXPECT_EQ(root.getValue("e"), nullptr);
  EXPECT_EQ(root.getValue("d"), nullptr);
}

}  // namespace
}  // namespace vekt::fs
