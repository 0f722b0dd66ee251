// The layout of change records, with the document and mutation texts of a stand-in record, read
// back by Python's JSON parser; the key members of both kinds of table; failures.

#include "stream/cdc/cdc_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/arena.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;

// A record whose document and mutation texts are given, keyed as a document table's rows are.
class FixedRecord : public CDCRecord {
 public:
  FixedRecord(Arena* arena, const CompressedRow& crow, const std::string& data,
              ChangeDataRecordType type, uint64_t capacity = 16)
      : CDCRecord(arena, nullptr, crow, true, false, data.data(), data.size(), capacity),
        type_(type) {}

  const char* docAsJsonString() override { return doc; }
  const char* mutAsJsonString() override { return muts; }

  const char* doc = "{\"a\":{\"$numberLong\":7}}";
  const char* muts = "[]";
  int renders = 0;

 protected:
  void genJsonRecStr() override {
    ++renders;
    RenderRecord(type_, isRowDelete_ ? rowDeleteTs_ : rowTs_);
  }
  void appendKeyStr(RecordText& out, StringRef rowKey) override {
    if (!AppendJsonTableKey(out, rowKey)) Fail();
  }

 private:
  ChangeDataRecordType type_;
};

CompressedRow Row(uint32_t keyLength, std::initializer_list<uint32_t> families = {}) {
  CompressedRow crow;
  crow.set_compressedkeylength(keyLength);
  crow.set_timestamp(1700000000123);
  for (const uint32_t length : families) crow.add_families()->set_length(length);
  return crow;
}

// Python's reading of a JSON text, re-serialized with sorted keys; "error" when it is no JSON.
std::string PythonReads(const std::string& text) {
  char path[] = "/tmp/cdc-record-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string command =
      "python3 -c 'import json,sys\ntry: print(json.dumps(json.loads(open(sys.argv[1], "
      "encoding=\"latin-1\").read()), sort_keys=True, separators=(\",\", \":\")))\nexcept "
      "ValueError: print(\"error\")' ";
  command.append(path);
  FILE* python = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, python)) > 0;) out.append(buf, n);
  pclose(python);
  unlink(path);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CDCRecord, LaysOutTheThreeKindsOfRecord) {
  const struct {
    ChangeDataRecordType type;
    std::string key, text;
  } kCases[] = {
      {RECORD_INSERT, "\3k1",
       R"({"_id":"k1","$opType":"$RECORD_INSERT","$opTime":1700000000123,"$$document":{"a":{"$numberLong":7}}})"},
      {RECORD_UPDATE, "\3k\"\0\n"s,
       R"({"_id":"k\"\u0000\n","$opType":"$RECORD_UPDATE","$opTime":1700000000123,"$mutations":[]})"},
      {RECORD_DELETE, "\x0f\0\1"s,
       R"({"_id":{"$binary":"AAE="},"$opType":"$RECORD_DELETE","$opTime":1700000000123})"},
      {RECORD_DELETE, "", R"({"_id":"","$opType":"$RECORD_DELETE","$opTime":1700000000123})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Arena arena;
    const CompressedRow crow = Row(c.key.size(), {3});
    const std::string data = c.key + "fam";
    FixedRecord record(&arena, crow, data, c.type);
    const char* text = record.recAsJsonString();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, record.recAsJsonStringLen()), c.text);
    EXPECT_EQ(PythonReads(text).substr(0, 2), "{\"");
    // Rendered once; later calls return the same text.
    EXPECT_EQ(record.recAsJsonString(), text);
    EXPECT_EQ(record.renders, 1);
  }
}

TEST(CDCRecord, Failures) {
  Arena arena;
  const std::string data = "\3k1fam";
  {
    // The key and the families must lie within the data.
    const CompressedRow crow = Row(3, {4});
    FixedRecord record(&arena, crow, data, RECORD_INSERT);
    EXPECT_STREQ(record.recAsJsonString(), CDCRecord::kRecordFailed);
    EXPECT_STREQ(record.keyAsJsonString(), CDCRecord::kKeyFailed);
    EXPECT_EQ(record.recAsJsonStringLen(), 0u);
    EXPECT_EQ(record.renders, 0);
  }
  {
    const CompressedRow crow = Row(UINT32_MAX, {UINT32_MAX, 2});
    FixedRecord record(&arena, crow, data, RECORD_INSERT);
    EXPECT_TRUE(record.failed());
  }
  {
    // A key type that a document table does not have: null once, then the failure text.
    const std::string other = "\7k1fam";
    const CompressedRow crow = Row(3, {3});
    FixedRecord record(&arena, crow, other, RECORD_DELETE);
    EXPECT_EQ(record.recAsJsonString(), nullptr);
    EXPECT_STREQ(record.recAsJsonString(), CDCRecord::kRecordFailed);
  }
  {
    // A document text that cannot be made.
    const CompressedRow crow = Row(3, {3});
    FixedRecord record(&arena, crow, data, RECORD_INSERT);
    record.doc = nullptr;
    EXPECT_NE(record.recAsJsonString(), nullptr);  // the stand-in did not fail the record itself
    EXPECT_EQ(PythonReads(record.recAsJsonString()).substr(0, 2), "{\"");
    EXPECT_EQ(PythonReads(record.recAsJsonString()),
              PythonReads(R"({"_id":"k1","$opType":"$RECORD_INSERT","$opTime":1700000000123})"));
  }
  {
    // A text growing from a capacity of 1 comes out whole.
    const CompressedRow crow = Row(3, {3});
    FixedRecord record(&arena, crow, data, RECORD_UPDATE, 1);
    EXPECT_STREQ(
        record.recAsJsonString(),
        R"({"_id":"k1","$opType":"$RECORD_UPDATE","$opTime":1700000000123,"$mutations":[]})");
  }
}

TEST(CDCRecord, RowDeletesTakeTheirDeleteTime) {
  Arena arena;
  CompressedRow crow = Row(3);
  crow.set_isdelete(true);
  crow.set_rowdelentrytimestamp(42);
  const std::string data = "\3k1";
  FixedRecord record(&arena, crow, data, RECORD_DELETE);
  EXPECT_STREQ(record.recAsJsonString(), R"({"_id":"k1","$opType":"$RECORD_DELETE","$opTime":42})");
  CompressedRow kept = Row(3);
  kept.set_isdelete(false);
  kept.set_rowdelentrytimestamp(42);
  FixedRecord notDeleted(&arena, kept, data, RECORD_DELETE);
  EXPECT_STREQ(notDeleted.recAsJsonString(),
               R"({"_id":"k1","$opType":"$RECORD_DELETE","$opTime":1700000000123})");
}

TEST(CDCRecord, BinaryTableKeysAreAllData) {
  Arena arena;
  RecordText text(&arena, 4);
  AppendBinaryTableKey(text, "\3row1");
  EXPECT_EQ(text.view(), R"("_id":{"$binary":"A3JvdzE="})");
}

}  // namespace
}  // namespace vekt::fs
