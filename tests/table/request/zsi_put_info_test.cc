// What an object-store index put tells the index service: the cell rules, the version-id key, the
// tag check, and how the put carries it into the row it sends and back from the reply.
#include "table/request/zsi_put_info.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/request/column_family.h"
#include "table/request/put.h"
#include "table/result/result.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

// Borrows the string's bytes without copying, so the string must live as long as the pointer is
// used. A temporary made for an argument lasts until that call returns.
const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Puts the most significant byte first whatever the host's own order. The length is given to the
// string because the bytes may hold zeros: 1024 would be six zeros, then 4, then 0.
std::string BigEndian(uint64_t n) {
  const uint64_t be = htobe64(n);
  return std::string(reinterpret_cast<const char*>(&be), sizeof(be));
}

// A fresh info per case means the sum seen is the work of one cell. The same column can add one
// bit when put and another when deleted: "inProgress" gives 4, then 8. For "olm" the whole value
// counts, so "g" gives 1024 while "G" and "gov" give nothing.
TEST(ZSIPutInfo, EachCellAddsItsRuleAndOnlyBypassStaysOutOfTheRow) {
  const struct {
    std::string q, v;
    bool del;
    uint64_t actions;  // After this one cell.
    bool skip;
  } kCases[] = {
      {"inProgress", "x", false, 4, false}, {"inProgress", "", true, 8, false},
      {"olm", "c", false, 512, false},      {"olm", "g", false, 1024, false},
      {"olm", "G", false, 0, false},        {"olm", "gov", false, 0, false},
      {"olr", "", true, 256, false},        {"oll", "", true, 4096, false},
      {"olm", "", true, 0, false},          {"oll", "anything", false, 2048, false},
      {"etag", "e", false, 64, false},      {"mpc", "", false, 16384, false},
      {"acl", "", false, 8192, false},      {"dm", "", false, 2, false},
      {"pm", "", false, 16, false},         {"byPassGov", "1", false, 32768, true},
      {"byPassGov", "1", true, 0, false},  // A delete of it is no instruction.
      {"sizes", "", false, 0, false},       {"Size", "", false, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.q + (c.del ? " deleted" : " put"));
    ZSIPutInfo info(1);
    // Starting at true shows that AddCell writes the flag itself: the cases that expect false
    // would fail if it were left alone.
    bool skip = true;
    info.AddCell("f", 1, Bytes(c.q), c.q.size(), Bytes(c.v), c.v.size(), 5, c.del, &skip);
    EXPECT_EQ(info.rowInfo().actions(), c.actions);
    EXPECT_EQ(skip, c.skip);
  }
}

TEST(ZSIPutInfo, ValuesAreReadBigEndianAndOnlyFromEightBytes) {
  ZSIPutInfo info(1);
  bool skip = false;
  // The explicit length keeps the leading zeros, at which a plain C string would end. The last two
  // bytes, 04 00, make 4 * 256 = 1024.
  const std::string size("\0\0\0\0\0\0\x04\0", 8);
  info.AddCell("f", 1, Bytes("size"), 4, Bytes(size), size.size(), 0, false, &skip);
  EXPECT_EQ(info.rowInfo().objsize(), 1024u);
  // The getter returns 0 for an unset field too, so only the has-check tells a written 0 from
  // none.
  EXPECT_TRUE(info.rowInfo().has_actions());  // Written, unchanged.
  EXPECT_EQ(info.rowInfo().actions(), 0u);

  // Twelve bytes, of which the first eight are the number; the four of "tail" must not disturb it.
  const std::string retention = BigEndian(0x0102030405060708ULL) + "tail";
  info.AddCell("f", 1, Bytes("olr"), 3, Bytes(retention), retention.size(), 0, false, &skip);
  EXPECT_EQ(info.rowInfo().objlockretentiontime(), 0x0102030405060708ULL);
  // The "size" cell before it added no bit, so the sum is the 128 of "olr" alone.
  EXPECT_EQ(info.rowInfo().actions(), 128u);

  // A short value sets neither the field nor, for "size", anything else, and is traced as an
  // error; the copy in a heap buffer of its own length lets the sanitizer see any read past it.
  TraceCapture trace;
  (void)trace.Take();
  // A new info, because the one above already has both fields set and would hide a wrong write.
  ZSIPutInfo shortValues(1);
  auto three = std::make_unique<uint8_t[]>(3);
  shortValues.AddCell("f", 1, Bytes("size"), 4, three.get(), 3, 0, false, &skip);
  shortValues.AddCell("f", 1, Bytes("olr"), 3, three.get(), 3, 0, false, &skip);
  EXPECT_FALSE(shortValues.rowInfo().has_objsize());
  EXPECT_FALSE(shortValues.rowInfo().has_objlockretentiontime());
  // The bit of "olr" is added although its value was refused, and "size" adds none.
  EXPECT_EQ(shortValues.rowInfo().actions(), 128u);
  const std::string lines = trace.Take();
  for (const char* column : {"size", "olr"}) {
    EXPECT_NE(lines.find(std::string("a ") + column + " value of 3 bytes is no 8-byte number"),
              std::string::npos)
        << lines;
  }
}

// The old version is the number read from the value, less one, and is empty when the number read
// is 1 or lower. Reading passes over a leading space and a plus sign and stops at the first other
// character: " +12x" is 12 and gives 11. Sixty-three nines are capped at 2147483647 and give
// 2147483646.
TEST(ZSIPutInfo, TagVersionKeepsTheOneBefore) {
  const struct {
    std::string v, old;
  } kCases[] = {
      {"5", "4"},
      {"1", ""},
      {"0", ""},
      {"-3", ""},
      {"abc", ""},
      {" +12x", "11"},
      {"", ""},
      {std::string(63, '9'), "2147483646"},
      {std::string(70, '7'), ""},  // Too long to hold: no check value, the bit all the same.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    ZSIPutInfo info(1);
    bool skip = false;
    // One byte more than the value, zeroed by make_unique, so that even the empty value has a
    // buffer. The length handed over leaves that byte out.
    auto value = std::make_unique<uint8_t[]>(c.v.size() + 1);
    std::memcpy(value.get(), c.v.data(), c.v.size());
    info.AddCell("f", 1, Bytes("tv"), 2, value.get(), c.v.size(), 0, false, &skip);
    EXPECT_EQ(info.rowInfo().actions(), 32u);
    EXPECT_EQ(std::string(info.oldTagVersion()), c.old);
  }
}

TEST(ZSIPutInfo, BitsAccumulateAndObjectPartIsAFlag) {
  ZSIPutInfo info(18);
  bool skip = false;
  info.AddCell("f", 1, Bytes("dm"), 2, nullptr, 0, 0, false, &skip);
  info.AddCell("f", 1, Bytes("pm"), 2, nullptr, 0, 18, false, &skip);  // ts 18 stays a put.
  info.AddCell("f", 1, Bytes("objPart"), 7, nullptr, 0, 0, false, &skip);
  info.AddCell("f", 1, Bytes("other"), 5, nullptr, 0, 0, true, &skip);
  // The sum 2 + 16 of "dm" and "pm", not the timestamp 18. "objPart" sets its own flag instead of
  // a bit, and the delete of an unknown column adds nothing.
  EXPECT_EQ(info.rowInfo().actions(), 18u);
  EXPECT_TRUE(info.rowInfo().isobjectpart());
}

TEST(ZSIPutInfo, VersionIdExtendsTheKeyOnce) {
  ZSIPutInfo info(1);
  StringRef key("abcde");
  info.setGenerateVersionId(false, &key);
  EXPECT_EQ(key.size(), 5u);
  EXPECT_FALSE(info.IsZSIPut());
  info.setGenerateVersionId(true, &key);
  // Five bytes of key, two of "#W" and ten zeros make 17; the length is spelled out because a view
  // made from the bare literal would end at the first zero.
  EXPECT_EQ(key.view(), std::string_view("abcde#W\0\0\0\0\0\0\0\0\0\0", 17));
  const char* first = key.data();
  info.setGenerateVersionId(true, &key);
  // The same address and the same 17 bytes show that a second call does not append the suffix
  // again.
  EXPECT_EQ(key.data(), first);
  EXPECT_EQ(key.size(), 17u);
  // No cell was added here: asking for a version id is enough to make this a ZSI put.
  EXPECT_TRUE(info.IsZSIPut());
  EXPECT_TRUE(info.IsZSIGenerateVersionId());
}

TEST(ZSIPutInfo, ATagUpdateChecksTheStoredVersionUnlessItMakesOne) {
  for (const bool generate : {false, true}) {
    SCOPED_TRACE(generate);
    ZSIPutInfo info(1);
    bool skip = false;
    info.AddCell("f", 1, Bytes("tv"), 2, Bytes("8"), 1, 0, false, &skip);
    StringRef key("k");
    info.setGenerateVersionId(generate, &key);
    // Comes after both the cell and the choice of version id, since the check depends on the two:
    // the old version 7 from the "8" put, and whether a new version is being made.
    info.PopulateZSICheckRowParams();
    EXPECT_EQ(info.rowInfo().has_chkqual(), !generate);
    if (!generate) {
      EXPECT_EQ(info.rowInfo().chkqual(), "tv");
      EXPECT_EQ(info.rowInfo().chkvalue(), "7");
    }
  }
}

TEST(ZSIPut, CarriesItsInformationIntoTheRowAndTheVersionIdBack) {
  const std::string key = "obj";
  // A put without ZSI information lets the calls below pass without effect: the key stays at three
  // bytes, the row gets no fields and the reply makes no result.
  VektCPut plain(Bytes(key), key.size(), 1);
  EXPECT_FALSE(plain.IsZSIRequest());
  plain.setGenerateVersionId(true);
  EXPECT_EQ(plain.getKey()->size(), 3u);
  CompressedRow row;
  plain.AddZSIActionToCompressedRow(&row, plain.getKey());
  plain.AddMinSnapIdToCompressedRow(&row, plain.getKey());
  ZSIPutResponse reply;
  // A version id is present, so the missing result must come from the missing information and not
  // from an empty reply.
  reply.set_versionid("v1");
  plain.ProcessZSIPutResponse(reply, 3);
  EXPECT_FALSE(row.has_zsirowinfo());
  EXPECT_FALSE(row.has_minsnapid());
  EXPECT_EQ(plain.getResult(), nullptr);

  VektCPut put(Bytes(key), key.size(), 1);
  // Attached before the cells, so that addCell can show them to it and leave "byPassGov" out of
  // the families.
  put.setZSIPutInfo(std::make_unique<ZSIPutInfo>(1));
  put.addCell("f", 1, Bytes("byPassGov"), 9, Bytes("1"), 1, INT64_MAX, false);
  put.addCell("f", 1, Bytes("dm"), 2, Bytes("1"), 1, INT64_MAX, false);
  put.setGenerateVersionId(true);
  put.setMinSnapId(42);
  EXPECT_TRUE(put.IsZSIPut());
  EXPECT_EQ(put.getKey()->size(), 3u + 2 + 10);
  ASSERT_EQ(put.getRowConstraint().getNumColumnFamilies(), 1u);
  EXPECT_EQ(put.getRowConstraint().getColumnFamily(0)->getCellCount(), 1u);  // "dm" alone.

  // The row is the one the plain put left empty, so what it holds now comes from this put.
  put.AddZSIActionToCompressedRow(&row, put.getKey());
  put.AddMinSnapIdToCompressedRow(&row, put.getKey());
  // 2 is from "dm" and 32768 from "byPassGov", which reaches the service here although its cell is
  // not sent. The 1 belongs to none of the cell rules tested above.
  EXPECT_EQ(row.zsirowinfo().actions(), 1u | 2u | 32768u);
  EXPECT_EQ(row.minsnapid(), 42u);

  // A reply without a version id makes no result; the next one, with "v1", does.
  put.ProcessZSIPutResponse(ZSIPutResponse(), 3);
  EXPECT_EQ(put.getResult(), nullptr);
  put.ProcessZSIPutResponse(reply, 3);
  std::unique_ptr<VektCResult> result(put.getResult());
  // The unique_ptr now owns the result, so the put must forget its pointer or both would free it.
  put.resetResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getSchemaVn(), 3u);
  const byte_t* id = nullptr;
  size_t idLen = 0;
  result->getZSIVersionId(&id, &idLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), idLen), "v1");

  // The version-id key is the put's own buffer; the result keeps it after the put is gone.
  auto gone = std::make_unique<VektCPut>(Bytes(key), key.size(), 1);
  gone->setZSIPutInfo(std::make_unique<ZSIPutInfo>(1));
  gone->setGenerateVersionId(true);
  // Makes the result without any reply: the put above, which never had this call, still had none
  // after its empty reply.
  gone->setSchemaVn(4);
  // A copy taken while the put lives, to compare with once its buffer is gone.
  const std::string sent(gone->getKey()->data(), gone->getKey()->size());
  ASSERT_EQ(sent, key + "#W" + std::string(10, '\0'));
  std::unique_ptr<VektCResult> kept(gone->getResult());
  gone->resetResult();
  // Destroys the put before the key is read; a result that only borrowed the key would now point
  // to freed memory.
  gone.reset();
  const uint8_t* rowKey = nullptr;
  size_t rowKeyLen = 0;
  kept->getKey(&rowKey, &rowKeyLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rowKey), rowKeyLen), sent);
}

}  // namespace
}  // namespace vekt::fs
