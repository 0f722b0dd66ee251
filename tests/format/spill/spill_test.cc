// Rows of a spill: where each value goes, the key entries that say so, and reading them back.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "format/document/row_index.h"
#include "format/rowcol/partial_read.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/format/spill/file_reader.h"
#include "tests/format/spill/support.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using test::Bytes;

// The expected place of one value. The offset counts from the start of the entry's inline area
// when inlined, and from the start of the family's own data stream otherwise.
struct Placed {
  int family;
  bool inlined;
  uint32_t offset;
};

// Families 1 to 4 in that order; `inMemory` of them are in-memory families.
struct Fixture {
  // The spill is handed the addresses of ids and schema, so both are filled before it is built. It
  // is also declared after them, which makes it the first of the three to be destroyed.
  explicit Fixture(const std::vector<int>& inMemory, bool v2 = true, int nFamilies = 4) {
    for (int id = 1; id <= nFamilies; ++id) {
      ids.push_back(id);
      schema.families[id] = {};
    }
    for (const int id : inMemory) schema.families[id].inMemory = true;
    spill = std::make_unique<Spill>(ids.data(), nFamilies, &schema, v2, nullptr, false);
  }

  std::vector<int32_t> ids;
  test::Schema schema;
  std::unique_ptr<Spill> spill;
};

// The letter depends on the family, 'b' for 1 and 'c' for 2, so bytes read from another family's
// place fail the comparison even when the lengths agree.
std::string ValueOf(int family, size_t length) { return std::string(length, 'a' + family); }

// An in-memory value goes inline as it is added if the 160-byte area still has room. Another value
// of at most 32 bytes is parked until the row is finished, then placed behind the in-memory ones
// in family order. In the last case family 4 takes 0 to 119 and family 1 takes 120 to 151; the 9
// bytes of family 2 would end at 161, so they go to the data stream.
TEST(SpillRows, SmallValuesGoInlineByTheRules) {
  const struct {
    const char* what;
    std::vector<int> inMemory;
    std::vector<std::pair<int, size_t>> values;  // family, length, in the order added
    std::vector<Placed> placed;                  // in the same order
  } kCases[] = {
      {"32 bytes are parked and inlined", {}, {{1, 32}}, {{1, true, 0}}},
      {"33 bytes go to the data stream", {}, {{1, 33}}, {{1, false, 0}}},
      {"an in-memory value of 160 fits", {1}, {{1, 160}}, {{1, true, 0}}},
      {"one of 161 does not", {1}, {{1, 161}}, {{1, false, 0}}},
      {"two of 100: the second goes out",
       {1, 2},
       {{1, 100}, {2, 100}},
       {{1, true, 0}, {2, false, 0}}},
      {"in-memory first, the parked one no longer fits",
       {2},
       {{1, 30}, {2, 150}},
       {{1, false, 0}, {2, true, 0}}},
      {"parked values in family order", {}, {{3, 10}, {1, 20}}, {{3, true, 20}, {1, true, 0}}},
      {"parked values fill what in-memory ones leave",
       {4},
       {{1, 32}, {4, 120}, {2, 9}},
       {{1, true, 120}, {4, true, 0}, {2, false, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.inMemory);
    f.spill->StartRow("row");
    for (const auto& [family, length] : c.values) {
      ASSERT_EQ(f.spill->AddData(family, ValueOf(family, length), nullptr), 0);
    }
    // Parked values get their place here, after the row's in-memory values are known. That is why
    // 30 bytes added before an in-memory value of 150 still lose: 150 + 30 is over 160.
    f.spill->FinishRow({});
    std::string why;
    const auto entry = test::ReadKeyEntryV2(Bytes(f.spill->GetFirstEntry()->data), &why);
    ASSERT_TRUE(entry) << why;
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(entry->values.size(), c.placed.size());
    size_t inlined = 0;
    for (size_t i = 0; i < c.placed.size(); ++i) {
      // Values are listed in the order they were added, even where their bytes are laid out in
      // family order: in the {3, 10}, {1, 20} case family 3 comes first in the list but sits at
      // offset 20.
      const test::Value& value = entry->values[i];
      EXPECT_EQ(value.id, static_cast<uint32_t>(c.placed[i].family));
      EXPECT_EQ(value.inlined, c.placed[i].inlined) << i;
      EXPECT_EQ(value.offset, c.placed[i].offset) << i;
      EXPECT_EQ(value.length, c.values[i].second);
      const std::string expected = ValueOf(c.placed[i].family, value.length);
      if (value.inlined) {
        EXPECT_EQ(entry->inlineArea.substr(value.offset, value.length), expected);
        // Summed for the size check after the loop. In the last case 120 + 32 = 152 bytes are
        // inlined, so the entry takes 4 + 12 * 3 + 152 = 192 bytes.
        inlined += value.length;
      } else {
        std::string stored(value.length, '\0');
        f.spill->FindFamilyWriter(value.id)->fiov.CopyOut(value.offset, stored.data(),
                                                          stored.size());
        EXPECT_EQ(stored, expected);
      }
    }
    // Nothing but the header, the values and the inline area.
    EXPECT_EQ(f.spill->GetFirstEntry()->data.size(), 4 + 12 * c.values.size() + inlined);
  }
}

// Family 1 is in memory and "tiny" has 4 bytes, so the row index is the one thing that keeps it
// out of the inline area. The second value gets an info without keys, which counts as having no
// index, and is inlined as usual.
TEST(SpillRows, AValueWithARowIndexIsNeverInlined) {
  RowIndexEntry first;
  first.set_offset(17);
  RowIndexEntry second;
  second.set_offset(4000);
  RowIndexInfo info;
  info.rowIdxHeader.mutable_baserowtime()->set_time(5);
  // The explicit length keeps the zero byte inside the second key. Code that took keys as C
  // strings would cut it to "b", which the check on the block's second key would catch.
  info.rowIdxKeys_ = {StringRef("a"), StringRef("b\0c", 3)};
  // Index entries belong to the keys by position, and info holds pointers to them, so first and
  // second have to outlive its use.
  info.rowIdx_ = {&first, &second};
  RowIndexInfo noKeys;

  for (const bool v2 : {true, false}) {
    SCOPED_TRACE(v2);
    Fixture f({1}, v2);
    f.spill->StartRow("row");
    ASSERT_EQ(f.spill->AddData(1, "tiny", &info), 0);
    ASSERT_EQ(f.spill->AddData(2, "small", &noKeys), 0);
    f.spill->FinishRow({});
    const StringRef data = f.spill->GetFirstEntry()->data;
    // Without v2 the key entry is a serialized SpillKeyEntry message, so it is checked through
    // protobuf and not through the fixed-width layout.
    if (!v2) {
      SpillKeyEntry entry;
      ASSERT_TRUE(entry.ParseFromArray(data.data(), static_cast<int>(data.size())));
      ASSERT_EQ(entry.values_size(), 2);
      EXPECT_FALSE(entry.values(0).inlined());
      EXPECT_TRUE(entry.values(1).inlined());
      EXPECT_EQ(entry.inlinevalue(), "small");
      continue;
    }
    std::string why;
    const auto entry = test::ReadKeyEntryV2(Bytes(data), &why);
    ASSERT_TRUE(entry) << why;
    EXPECT_TRUE(entry->values[0].hasRowIndex && !entry->values[0].inlined);
    EXPECT_TRUE(!entry->values[1].hasRowIndex && entry->values[1].inlined);
    // The header's length, the header, and one block of the keys.
    const std::string& index = entry->values[0].rowIndex;
    // A protobuf message does not mark its own end, so the stored length is needed to separate the
    // header from the block: the header starts at 4 and the block at 4 + headerLength.
    const uint32_t headerLength = test::Fixed32(index, 0);
    RowIndexHeader header;
    ASSERT_TRUE(header.ParseFromString(index.substr(4, headerLength)));
    EXPECT_EQ(header.baserowtime().time(), 5u);
    const auto block = test::ReadBlock(index.substr(4 + headerLength), &why);
    ASSERT_TRUE(block) << why;
    ASSERT_EQ(block->size(), 2u);
    EXPECT_EQ((*block)[1].first, std::string("b\0c", 3));
    RowIndexEntry back;
    ASSERT_TRUE(back.ParseFromString((*block)[1].second));
    EXPECT_EQ(back.offset(), 4000u);
  }
}

TEST(SpillRows, RefusedValuesLeaveTheRowAsItWas) {
  // With 70 families, 65 and 66 are known to the spill, so their refusals below come from the
  // value count and the size, not from an unknown id.
  Fixture f({}, true, 70);
  f.spill->StartRow("row");
  EXPECT_EQ(f.spill->AddData(99, "x", nullptr), EINVAL);  // not a family of the spill
  ASSERT_EQ(f.spill->AddData(1, "first", nullptr), 0);
  // 5 GiB does not fit in 32 bits. The shift is done in size_t because it would overflow an int.
  // Had this refused value been counted, the loop below would reach the limit of 64 one value too
  // early.
  EXPECT_EQ(f.spill->AddDataPointer(66, 0, size_t{5} << 30), EFBIG);
  // A family can have one value in a row. The second is refused and does not replace the first, as
  // the check for "first" shows.
  EXPECT_EQ(f.spill->AddData(1, "second", nullptr), EINVAL);
  // Adds 63 values to the one of family 1, which brings the row to exactly 64.
  for (int id = 2; id <= 64; ++id) ASSERT_EQ(f.spill->AddData(id, "v", nullptr), 0);
  EXPECT_EQ(f.spill->AddData(65, "v", nullptr), EINVAL);  // a 65th value
  f.spill->FinishRow({});
  std::string why;
  const auto entry = test::ReadKeyEntryV2(Bytes(f.spill->GetFirstEntry()->data), &why);
  ASSERT_TRUE(entry) << why;
  ASSERT_EQ(entry->values.size(), 64u);
  EXPECT_EQ(entry->inlineArea.substr(entry->values[0].offset, 5), "first");
  // Counts the bytes of accepted values: 5 for "first" and one for each of the 63 others. The key
  // and the refused values add nothing.
  EXPECT_EQ(f.spill->CFSize(), 5u + 63);

  // An id that a key entry cannot hold would alias family 1.
  const int32_t ids[] = {1, 1 | 1 << 30};
  // Bit 30 of a value's first word is the row-index flag in the key entry, so an id that uses it
  // would read back as family 1 with an index.
  Spill wide(ids, 2, &f.schema, true, nullptr, false);
  wide.StartRow("row");
  EXPECT_EQ(wide.AddData(ids[1], "v", nullptr), EINVAL);
}

TEST(SpillRows, CountersKeysAndPointers) {
  Fixture f({});
  // The empty value is accepted but adds nothing to the row, so finishing it drops the row
  // together with its sequence number.
  f.spill->StartRow("", -5);
  ASSERT_EQ(f.spill->AddData(1, "", nullptr), 0);
  f.spill->FinishRow({});
  // A row without values leaves no trace.
  EXPECT_EQ(f.spill->NumKeys(), 0);
  EXPECT_EQ(f.spill->GetFirstEntry(), nullptr);
  EXPECT_EQ(f.spill->MaxRunnelSeq(), -1);

  // Sequence number 0 has to count: it lifts the maximum from -1, the result while no row was
  // kept, to 0.
  f.spill->StartRow("", 0);
  ASSERT_EQ(f.spill->AddData(1, "v", nullptr), 0);
  RowMeta meta;
  meta.SetIsDelete(true);
  f.spill->FinishRow(meta);
  f.spill->StartRow("b");
  ASSERT_EQ(f.spill->AddData(2, "w", nullptr), 0);
  // The same meta is used for both rows. Without this reset the second would still be marked as a
  // delete, and NumKeysWithDelete would give 2.
  meta.Init();
  meta.SetHasDeletes(true);
  f.spill->FinishRow(meta);
  EXPECT_EQ(f.spill->MaxRunnelSeq(), 0);
  EXPECT_EQ(f.spill->NumKeys(), 2);
  EXPECT_EQ(f.spill->NumKeysWithDelete(), 1);
  EXPECT_EQ(f.spill->NumKeysWithHasDeletes(), 1);
  // An empty first key comes back with a null data pointer, so callers have to go by its size
  // before they touch the bytes.
  EXPECT_EQ(f.spill->FirstKey().data(), nullptr);
  EXPECT_EQ(f.spill->LastKey().view(), "b");
  // Reads one byte past the key's view: the stored key is followed by a zero byte that its size
  // does not count.
  EXPECT_EQ(f.spill->LastKey().data()[1], '\0');
  // One byte for the key "b" and two for the values; the empty key adds nothing.
  EXPECT_EQ(f.spill->Size(), 1u + 2);

  FidMsg bucket;
  bucket.set_cid(3);
  Spill backed(f.ids.data(), 4, &f.schema, true, &bucket, false);
  backed.StartRow("a");
  // The first pointer fixes where the family starts, here 1000, and later offsets are stored
  // relative to it. The next range starts at 1100, where this one ends, and brings the family's
  // size to 150.
  ASSERT_EQ(backed.AddDataPointer(1, 1000, 100), 0);
  backed.FinishRow({});
  backed.StartRow("b");
  ASSERT_EQ(backed.AddDataPointer(1, 1100, 50), 0);
  backed.FinishRow({});
  backed.StartRow("c");
  // Before the family's start, behind its end, or past 4 GiB of it.
  EXPECT_EQ(backed.AddDataPointer(1, 900, 10), EINVAL);
  // The family already reaches 1150, so a range that starts at 1100 would go over bytes that
  // belong to row "b".
  EXPECT_EQ(backed.AddDataPointer(1, 1100, 40), EINVAL);
  // Measured from the family's start, the end would be UINT32_MAX - 1000 + 1001, exactly 4 GiB and
  // one more than 32 bits can hold.
  EXPECT_EQ(backed.AddDataPointer(1, UINT32_MAX, 1001), EFBIG);
  backed.FinishRow({});
  EXPECT_EQ(backed.NumKeys(), 2);
  // GetFamilyWriter takes a position in the id list, so family 1 is at 0, while FindFamilyWriter
  // takes the id itself.
  EXPECT_EQ(backed.GetFamilyWriter(0)->bstartOffset, 1000u);
  EXPECT_EQ(backed.GetFamilyWriter(0)->sz, 150u);
  std::string why;
  // 1100 less the family's start of 1000.
  EXPECT_EQ(test::ReadKeyEntryV2(Bytes(backed.GetLastEntry()->data), &why)->values[0].offset, 100u);
}

// A 21-byte entry: family 3, inlined, 5 bytes.
std::string WorkedEntry() {
  static const char kBytes[] =
      "\x01\x14\x00\x00"
      "\x03\x00\x00\x80"
      "\x00\x00\x00\x00"
      "\x05\x00\x00\x00"
      "hello";
  // The length has to be given, since the bytes contain zeros and a plain C-string conversion
  // would stop at the first one.
  return std::string(kBytes, 21);
}

TEST(SpillReaders, KeyEntriesAreParsedWithinTheirBytesAndTheDescriptor) {
  char descBytes[1024];
  // The descriptor works in storage the caller provides, and capacity is the limit that parsing
  // has to keep to.
  SpillKeyEntryDesc desc{.bytes = descBytes, .capacity = sizeof(descBytes)};
  char inlineBuf[kInlineBufSize];
  ASSERT_TRUE(Spill::ParseKeyEntry(2, WorkedEntry(), &desc, inlineBuf, true));
  EXPECT_EQ(desc.nFam(), 1u);
  EXPECT_EQ(desc.inlineBufLen(), 5u);
  const FamilyValue value = desc.value(0);
  EXPECT_EQ(value.id, 3u);
  EXPECT_TRUE(value.inlined);
  EXPECT_EQ(value.length, 5u);
  EXPECT_EQ(std::string(inlineBuf, 5), "hello");
  // Version 1 takes the same bytes as version 2. The inline buffer may be null even though this
  // entry has an inline area.
  EXPECT_TRUE(Spill::ParseKeyEntry(1, WorkedEntry(), &desc, nullptr, false));

  // Header word, value words, then the row-index part.
  const auto entry = [](uint32_t nFam, uint32_t inlineLen, std::vector<uint32_t> words,
                        size_t size) {
    // Starts as zeros, so words left out of the list read as 0. Words that would not fit whole
    // within size are left out too, which lets a case cut an entry at any byte.
    std::string bytes(size, '\0');
    // The value count is in the low 10 bits and the inline length above it: one value with 5
    // inline bytes gives 5 << 10 | 1 = 0x1401.
    words.insert(words.begin(), nFam | inlineLen << 10);
    for (size_t i = 0; i < words.size() && 4 * i + 4 <= size; ++i) {
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(words[i] >> 8 * b);
    }
    return bytes;
  };
  const uint32_t kIndexed = 7 | 1u << 30;
  // Most failing cases miss by little. Two values and 10 inline bytes need 4 + 24 + 10 = 38, and
  // the entry has 37. The fourth word after the header is a row-index or meta length: it says 9
  // where 8 bytes follow, and 3 where 2 follow. Two values need 8 bytes of meta lengths, and 5 are
  // there. Two bare values take 28 bytes, one more than the descriptor's 27.
  const struct {
    const char* what;
    int version;
    std::string bytes;
    size_t capacity;
    const char* trace;  // empty when it parses
  } kCases[] = {
      {"15 bytes", 2, std::string(15, '\0'), 1024, "Invalid Key entry of sz 15"},
      {"16 bytes", 2, entry(1, 0, {}, 16), 1024, ""},
      {"37 of 38 bytes", 2, entry(2, 10, {}, 37), 1024,
       "Invalid Key entry sz 37 found, expectedSz at least 38"},
      {"format 3", 3, WorkedEntry(), 1024, "Invalid fmtversion 3"},
      {"65 values", 2, entry(65, 0, {}, 4 + 12 * 65), 1024, "more than 64 values"},
      {"an inline area of 161", 2, entry(1, 161, {}, 16 + 161), 1024, "beyond 160"},
      {"a row index past the end", 2, entry(1, 0, {kIndexed, 0, 0, 9}, 16 + 4 + 8), 1024,
       "row indexes past the end"},
      {"meta lengths past the end", 2, entry(2, 0, {}, 28 + 5), 1024, "meta lengths past the end"},
      {"meta past the end", 2, entry(1, 0, {1, 0, 0, 3}, 16 + 4 + 2), 1024, "meta infos past"},
      {"a descriptor too small", 2, entry(2, 0, {}, 28), 27, "for a descriptor of 27"},
      {"a row index too big for the descriptor", 2, entry(1, 0, {kIndexed, 0, 0, 8}, 16 + 12), 20,
       "for a descriptor of 20"},
  };
  TraceCapture traces;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SpillKeyEntryDesc small{.bytes = descBytes, .capacity = c.capacity};
    const bool parsed = Spill::ParseKeyEntry(c.version, c.bytes, &small, inlineBuf, true);
    const std::string lines = traces.Take();
    EXPECT_EQ(parsed, *c.trace == '\0');
    // An empty trace is found in whatever was logged, so for the case that parses only the result
    // above is a real check.
    EXPECT_NE(lines.find(c.trace), std::string::npos) << lines;
  }

  SpillKeyEntry v0;
  for (int i = 0; i < 65; ++i) v0.add_values()->set_id(i);
  EXPECT_FALSE(Spill::ParseKeyEntry(0, v0.SerializeAsString(), &desc, inlineBuf, true));
  // Clears the 65 values so that the next failure can come only from the inline value, one byte
  // over the limit of 160.
  v0.clear_values();
  v0.add_values()->set_id(4);
  v0.set_inlinevalue(std::string(161, 'x'));
  EXPECT_FALSE(Spill::ParseKeyEntry(0, v0.SerializeAsString(), &desc, inlineBuf, true));
  v0.clear_inlinevalue();
  EXPECT_TRUE(Spill::ParseKeyEntry(0, v0.SerializeAsString(), &desc, nullptr, true));
  // The descriptor held 5 inline bytes after the first parse, so this also shows that a new parse
  // does not keep the old length.
  EXPECT_EQ(desc.inlineBufLen(), 0u);
  EXPECT_FALSE(Spill::ParseKeyEntry(0, "\xff", &desc, nullptr, true));
  EXPECT_NE(traces.Take().find("Invalid key entry"), std::string::npos);
}

// Row meta info written by a spill and read back with the spill's base time.
TEST(SpillReaders, RowMetaInfoComesBackAbsolute) {
  // Stored times are distances back from a base. The row's base time is the spill's base less the
  // stored value, 900 - 400 = 500, and the root times count back from that result: a create time
  // of 100 gives 500 - 100 = 400. An unset field is a distance of 0 and yields the base itself.
  const auto readBack = [](const std::string& stored, uint64_t baseTime, RowMetaInfo* info) {
    // One value, family 1, not inlined, with a meta length and the stored bytes.
    std::string entry(16, '\0');
    entry[0] = 1;
    std::string length(4, '\0');
    for (int b = 0; b < 4; ++b) length[b] = static_cast<char>(stored.size() >> 8 * b);
    entry += length + stored;
    char bytes[256];
    SpillKeyEntryDesc desc{.bytes = bytes, .capacity = sizeof(bytes)};
    EXPECT_TRUE(Spill::ParseKeyEntry(2, entry, &desc, nullptr, true));
    return Spill::RowMetaInfoRead(desc, 0, baseTime, info);
  };
  RowMetaInfo stored;
  stored.mutable_rih()->mutable_baserowtime()->set_time(400);
  stored.mutable_rih()->mutable_baserowtime()->set_uniq(10);
  stored.mutable_rih()->mutable_rootinfo()->mutable_createtime()->set_time(100);
  stored.mutable_rih()->mutable_rootinfo()->mutable_deletetime()->set_uniq(15);
  RowMetaInfo info;
  ASSERT_TRUE(readBack(stored.SerializeAsString(), 900, &info));
  const RowIndexHeader& rih = info.rih();
  EXPECT_EQ(rih.baserowtime().time(), 500u);
  EXPECT_EQ(rih.rootinfo().createtime().time(), 400u);
  EXPECT_EQ(rih.rootinfo().createtime().uniq(), 10u);
  EXPECT_EQ(rih.rootinfo().updatetime().time(), 500u);
  // Uniquifiers count back from the row's own and wrap as 32-bit unsigned numbers: 10 - 15 gives
  // 4294967291, not an error.
  EXPECT_EQ(rih.rootinfo().deletetime().uniq(), uint32_t{10} - 15);

  // A meta length of 0 still means that meta info is there. It parses as an empty message, so the
  // times become the spill's base. An entry that ends before the lengths, as further down, gives
  // false instead.
  ASSERT_TRUE(readBack("", 900, &info));
  EXPECT_EQ(info.rih().baserowtime().time(), 900u);
  EXPECT_EQ(info.rih().rootinfo().deletetime().time(), 900u);
  TraceCapture traces;
  EXPECT_FALSE(readBack("\x0a\x05", 900, &info));
  EXPECT_NE(traces.Take().find("RowMetaInfo: parse failed."), std::string::npos);
  // An entry without meta lengths has nothing to give.
  char bytes[64];
  SpillKeyEntryDesc desc{.bytes = bytes, .capacity = sizeof(bytes)};
  ASSERT_TRUE(Spill::ParseKeyEntry(2, std::string("\x01\0\0\0", 4) + std::string(12, '\0'), &desc,
                                   nullptr, true));
  EXPECT_FALSE(Spill::RowMetaInfoRead(desc, 0, 900, &info));
  // An index past the entry's single value is refused in the same way.
  EXPECT_FALSE(Spill::RowMetaInfoRead(desc, 1, 900, &info));
}

TEST(SpillReaders, TimeChecksWalkTheSharedFamilies) {
  SpillMapEntry entry;
  for (const auto& [id, mints, maxts] : {std::tuple{1, 200, 300}, std::tuple{2, 201, 300}}) {
    SpillMapEntry::FamilyEntry* family = entry.add_families();
    family->set_id(id);
    family->mutable_timerange()->set_mints(mints);
    family->mutable_timerange()->set_maxts(maxts);
  }
  entry.add_families()->set_id(3);  // no time range

  // The hint is where the search begins and, after a match, becomes the position behind it: family
  // 3 at index 2 sets it to 3, family 1 at index 0 sets it to 1. A hint past the end, like 5 for
  // three families, is accepted, and a failed search leaves it alone.
  int hint = 5;
  EXPECT_EQ(Spill::FindFamilyEntry(entry, 3, &hint), &entry.families(2));
  EXPECT_EQ(hint, 3);
  EXPECT_EQ(Spill::FindFamilyEntry(entry, 1, &hint), &entry.families(0));
  EXPECT_EQ(Spill::FindFamilyEntry(entry, 9, &hint), nullptr);
  EXPECT_EQ(hint, 1);

  FamilyConstraint read[3];
  for (int i = 0; i < 3; ++i) read[i].familyId = i + 1;
  const auto bounds = [](int family, int64_t mints, int64_t maxts) {
    TimeConstraint tc;
    tc.families_.push_back({.familyId = family, .timeRange = {mints, maxts}});
    return tc;
  };
  // Overlapping and expired are not opposites. Family 2 starts at 201, behind a read that ends at
  // 200, so it neither overlaps nor is expired. Expired needs the data to end before the read
  // starts, 300 against 301, or the family to be missing from the read or the spill.
  const struct {
    int family;
    int64_t mints, maxts;
    int nRead;
    bool overlaps, expired;
  } kCases[] = {
      {1, 100, 200, 3, true, false},                                  // both ends count
      {2, 100, 200, 3, false, false},                                 // 201 to 300 starts behind
      {3, 100, 200, 3, true, false},                                  // no range: always overlaps
      {1, 301, 400, 3, false, true},                                  // all of it before the read
      {1, 300, 400, 3, true, false},  {1, 100, 200, 0, false, true},  // the read names no family
      {9, 100, 200, 3, false, true},  // the spill has no such family
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.family << " " << c.mints << " " << c.nRead);
    TimeConstraint tc = bounds(c.family, c.mints, c.maxts);
    // Has to run before the overlap check, which may change the range in tc that this one reads.
    EXPECT_EQ(Spill::CheckExpired(read, c.nRead, entry, tc), c.expired);
    EXPECT_EQ(Spill::CheckOverlapAndUpdateTimeConstraint(read, c.nRead, entry, &tc), c.overlaps);
    EXPECT_EQ(tc.families_[0].overlaps, c.overlaps);
    // An overlap opens the upper bound, so 100 to 200 becomes 100 to INT64_MAX. Without one the
    // bound stays as it was.
    EXPECT_EQ(tc.families_[0].timeRange.maxts_, c.overlaps ? INT64_MAX : c.maxts);
  }

  SpillMapEntry entries[2] = {entry, entry};
  DBTimeRange range;
  Spill::ComputeTimeRangeForSpillEntries(entries, 2, &range);
  // The smallest start and the largest end over the families. Family 3 has no range and is
  // skipped; taken as zeros, it would pull the minimum to 0.
  EXPECT_EQ(range.mints_, 200);
  EXPECT_EQ(range.maxts_, 300);
  entries[0].set_isspillempty(true);
  entries[1].set_isspillempty(true);
  Spill::ComputeTimeRangeForSpillEntries(entries, 2, &range);
  // Empty spills contribute nothing, which leaves an inverted range. The 200 and 300 of the call
  // before are gone, so the result is set afresh and not widened from call to call.
  EXPECT_EQ(range.mints_, INT64_MAX);
  EXPECT_EQ(range.maxts_, INT64_MIN);
}

TEST(SpillReaders, MapEntriesAreRebuiltFromTheirRecords) {
  SpillMapEntry main;
  main.mutable_fid()->set_cid(1);
  main.mutable_fid()->set_cinum(2);
  main.mutable_fid()->set_uniq(3);
  main.add_families()->set_id(4);
  SpillMapEntry extension;
  *extension.mutable_fid() = main.fid();
  extension.set_bloom("bits");
  // Without a key the field is left unset and reads as 0, which is why such a record does not
  // match index 7.
  const auto record = [](const SpillMapEntry& value, std::optional<uint32_t> key) {
    KvMsg kv;
    kv.set_value(value.SerializeAsString());
    if (key) kv.mutable_key()->set_intkey(*key);
    return kv;
  };
  // Takes the entry by value, so a case can break its copy while main and extension stay intact
  // for the others.
  const auto edit = [](SpillMapEntry entry, auto change) {
    change(entry);
    return entry;
  };
  // The top bit marks the extension record of an entry; the rest is the same index as the main
  // record's key.
  constexpr uint32_t kExtn = 7 | 1u << 31;
  const struct {
    const char* what;
    KvMsg first;
    std::optional<KvMsg> second;
    bool taken;
    const char* trace;
  } kCases[] = {
      {"main and extension", record(main, 7), record(extension, kExtn), true, ""},
      {"another entry's record", record(main, 8), std::nullopt, false, ""},
      {"no key is index 0", record(main, std::nullopt), std::nullopt, false, ""},
      {"main without fid", record(edit(main, [](auto& e) { e.clear_fid(); }), 7), std::nullopt,
       false, "Invalid SpillMapEntry: no fid"},
      {"family without id", record(edit(main, [](auto& e) { e.add_families()->set_offset(1); }), 7),
       std::nullopt, false, "no familyId, for 1 FamilyEntry"},
      {"extension without fid", record(main, 7),
       record(edit(extension, [](auto& e) { e.clear_fid(); }), kExtn), false,
       "no fid in extn entry"},
      {"extension of another uniquifier", record(main, 7),
       record(edit(extension, [](auto& e) { e.mutable_fid()->set_uniq(9); }), kExtn), false,
       "fids mismatch smefid 1.2.9 fid in spill entry 1.2.3"},
      {"extension without bloom", record(main, 7),
       record(edit(extension, [](auto& e) { e.clear_bloom(); }), kExtn), false,
       "no bloom in extn entry"},
  };
  TraceCapture traces;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SpillMapEntry rebuilt;
    // The main record has to come first: it fills rebuilt with the fid that the extension is then
    // compared with. A record for another index is turned down without a trace, as it is no error.
    bool taken = FillSpillMapEntry(c.first, 7, &rebuilt);
    if (c.second) {
      ASSERT_TRUE(taken);
      taken = FillSpillMapEntry(*c.second, 7, &rebuilt);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_NE(traces.Take().find(c.trace), std::string::npos);
    if (c.taken) {
      EXPECT_EQ(rebuilt.bloom(), "bits");
    }
  }

  SpillMapEntry empty;
  ASSERT_TRUE(FillSpillMapEntry(record(main, 7), 7, &empty));
  // An entry marked empty refuses an extension that was accepted in the first case, where the flag
  // was not set.
  empty.set_isspillempty(true);
  EXPECT_FALSE(FillSpillMapEntry(record(extension, kExtn), 7, &empty));
  KvMsg garbage;
  // The key has to match the index, or the record would be turned down before its value is parsed
  // and no trace would appear.
  garbage.mutable_key()->set_intkey(7);
  garbage.set_value("\xff");
  EXPECT_FALSE(FillSpillMapEntry(garbage, 7, &empty));
  EXPECT_NE(traces.Take().find("parse failed"), std::string::npos);
}

TEST(SpillReaders, TheFamilyIteratorGivesTheRowsValuesInEntryOrder) {
  // The row mixes the ways a value can be stored: 5000 bytes in the data stream, an in-memory
  // value inline and a parked one inline. The iterator has to give them in the order they were
  // added, 3, 2, 1, in both entry formats.
  for (const bool v2 : {true, false}) {
    Fixture f({2}, v2);
    f.spill->StartRow("row");
    const std::string big(5000, 'b');
    ASSERT_EQ(f.spill->AddData(3, big, nullptr), 0);
    ASSERT_EQ(f.spill->AddData(2, "in memory", nullptr), 0);
    ASSERT_EQ(f.spill->AddData(1, "parked", nullptr), 0);
    f.spill->FinishRow({});
    f.spill->StartRow("second");
    ASSERT_EQ(f.spill->AddData(4, "four", nullptr), 0);
    f.spill->FinishRow({});

    SpillDataIterator rows(f.spill.get());
    std::vector<std::pair<std::string, std::string>> seen;
    StringRef key;
    SpillKeyFamilyDataIterator families;
    while (rows.GetNext(&key, &families)) {
      uint32_t id = 0;
      for (StringRef value; families.GetNext(&id, &value);) {
        seen.emplace_back(Bytes(key) + "/" + std::to_string(id), Bytes(value));
      }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"row/3", big}, {"row/2", "in memory"}, {"row/1", "parked"}, {"second/4", "four"}};
    EXPECT_EQ(seen, expected) << v2;
  }

  Fixture f({});
  f.spill->StartRow("row");
  ASSERT_EQ(f.spill->AddData(3, std::string(5000, 'b'), nullptr), 0);
  f.spill->FinishRow({});
  uint32_t id = 0;
  SpillKeyFamilyDataIterator families;
  // The caller's buffer grows to twice the value that did not fit.
  char* buf = new char[4096];
  uint32_t bufLen = 4096;
  // The iterator gets the addresses of the buffer and its length because it may replace both. The
  // 5000-byte value does not fit in 4096, so the new buffer has 2 * 5000 = 10000 bytes.
  families.SetSpillIdxEntry(f.spill.get(), f.spill->GetFirstEntry(), &buf, &bufLen);
  StringRef value;
  ASSERT_TRUE(families.GetNext(&id, &value));
  EXPECT_EQ(bufLen, 10000u);
  // The value points into the buffer and is not a copy, so it must not be used after the buffer is
  // freed.
  EXPECT_EQ(value.data(), buf);
  // The caller still owns whatever buffer is in buf at the end, here the larger one the iterator
  // put there, and frees it as an array.
  delete[] buf;
}

}  // namespace
}  // namespace vekt::fs
