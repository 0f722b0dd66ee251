// Seeded random spills, written region by region into a sparse file and read back by the test's
// own reader: every row, value, row index and time must come back, and the family iterator must
// agree. A failure names its seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include "base/murmur_hash.h"
#include "format/document/row_index.h"
#include "format/rowcol/decoder.h"
#include "tests/format/spill/file_reader.h"
#include "tests/format/spill/support.h"
#include "tests/format/spill/writer_harness.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

struct ModelValue {
  int32_t family;
  std::string bytes;
  std::vector<std::string> indexKeys;  // a row index when not empty
  std::vector<RowIndexEntry> indexEntries;
  RowIndexHeader header;  // absolute times, as the value carries them
  bool hasInfo = false;   // a RowIndexInfo was given
};
struct ModelRow {
  std::string key;
  std::vector<ModelValue> values;  // the non-empty ones, in the order added
};

struct Model {
  bool v2, isJson, sorted, localize, canSplit;
  uint32_t spillId;
  std::vector<int32_t> ids;
  test::Schema schema;
  std::vector<ModelRow> rows;
  std::map<int32_t, DBTimeRange> times;
};

std::string RandomBytes(std::mt19937& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

RowTime RandomTime(std::mt19937& random, const RowTime& base) {
  RowTime time;
  if (random() % 2 == 0) return base;  // equal to the base, so left out
  time.set_time(std::mt19937_64(random())());
  if (random() % 2 == 0) time.set_uniq(random());
  return time;
}

Model Generate(uint32_t seed) {
  std::mt19937 random(seed);
  Model m;
  m.v2 = random() % 4 != 0;
  m.isJson = m.v2 && random() % 2 == 0;
  m.sorted = random() % 2 == 0;
  m.localize = random() % 2 == 0;
  m.canSplit = random() % 2 == 0;
  m.spillId = random() % 300;
  std::set<int32_t> ids;
  for (const size_t n = 1 + random() % 6; ids.size() < n;) ids.insert(1 + random() % 50);
  m.ids.assign(ids.begin(), ids.end());
  std::shuffle(m.ids.begin(), m.ids.end(), random);
  const std::optional<uint32_t> kCompressions[] = {std::nullopt, FCT_OFF, 2, 3};
  for (const int32_t id : m.ids) {
    m.schema.families[id] = {.inMemory = random() % 3 == 0,
                             .compression = kCompressions[random() % 4]};
    const int64_t from = static_cast<int64_t>(random()) - (1ll << 31);
    m.times[id] = {from, from + static_cast<int64_t>(random() % 100000)};
  }
  std::set<std::string> keys;
  for (const size_t n = 1 + random() % 300; keys.size() < n;) {
    keys.insert(RandomBytes(random, random() % 21));
  }
  for (const std::string& key : keys) {
    ModelRow row{key, {}};
    std::vector<int32_t> families = m.ids;
    std::shuffle(families.begin(), families.end(), random);
    families.resize(random() % (families.size() + 1));
    for (const int32_t family : families) {
      ModelValue value{family, RandomBytes(random, random() % 301), {}, {}, {}};
      if (value.bytes.empty()) continue;
      if (m.isJson && random() % 2 == 0) {
        value.hasInfo = true;
        RowTime* base = value.header.mutable_baserowtime();
        base->set_time(std::mt19937_64(random())());
        if (random() % 2 == 0) base->set_uniq(random());
        RowIndexNodeInfo* root = value.header.mutable_rootinfo();
        *root->mutable_createtime() = RandomTime(random, *base);
        *root->mutable_updatetime() = RandomTime(random, *base);
        *root->mutable_deletetime() = RandomTime(random, *base);
        std::set<std::string> indexKeys;
        for (const size_t n = random() % 4; indexKeys.size() < n;) {
          indexKeys.insert(RandomBytes(random, 1 + random() % 12));
        }
        for (const std::string& indexKey : indexKeys) {
          value.indexKeys.push_back(indexKey);
          value.indexEntries.emplace_back().set_offset(random());
        }
      } else if (m.isJson) {
        // The value's own header, when its bytes hold one, gives its times.
        if (RowColDecoder::DecodeRowIndexHeader(value.bytes.data(),
                                                static_cast<uint32_t>(value.bytes.size()),
                                                &value.header) != 0) {
          value.header.Clear();
        }
      }
      row.values.push_back(std::move(value));
    }
    if (!row.values.empty()) m.rows.push_back(std::move(row));
  }
  return m;
}

// The times of `header` as a reader sees them: absent ones are 0, root times absent are the base.
std::vector<uint64_t> Times(const RowIndexHeader& header) {
  const RowTime& base = header.baserowtime();
  const auto of = [&](const RowTime& time, bool present) {
    return present ? std::vector<uint64_t>{time.time(), time.uniq()}
                   : std::vector<uint64_t>{base.time(), base.uniq()};
  };
  std::vector<uint64_t> times = {base.time(), base.uniq()};
  for (const auto& [time, present] :
       {std::pair{header.rootinfo().createtime(), header.rootinfo().has_createtime()},
        std::pair{header.rootinfo().updatetime(), header.rootinfo().has_updatetime()},
        std::pair{header.rootinfo().deletetime(), header.rootinfo().has_deletetime()}}) {
    const auto pair = of(time, present);
    times.insert(times.end(), pair.begin(), pair.end());
  }
  return times;
}

// Stored relative to the spill's base time: base = basetime − stored, each other = base − stored.
std::vector<uint64_t> StoredTimes(const RowIndexHeader& stored, uint64_t baseTime) {
  const uint64_t base = baseTime - stored.baserowtime().time();
  const uint32_t uniq = stored.baserowtime().uniq();
  std::vector<uint64_t> times = {base, uniq};
  for (const RowTime* time : {&stored.rootinfo().createtime(), &stored.rootinfo().updatetime(),
                              &stored.rootinfo().deletetime()}) {
    times.push_back(base - time->time());
    times.push_back(static_cast<uint32_t>(uniq - time->uniq()));
  }
  return times;
}

bool BloomHas(std::string_view bloom, int bitsPerKey, std::string_view key) {
  const int k = std::clamp(static_cast<int>(bitsPerKey * 0.69), 1, 30);
  const uint64_t bits = 8 * bloom.size();
  uint64_t h = MurmurHash64A(key.data(), key.size(), 0xDEADF00D);
  const uint64_t delta = MurmurHash64A(&h, 8, 0xDEADF00D);
  for (int i = 0; i < k; ++i, h += delta) {
    if ((static_cast<uint8_t>(bloom[h % bits / 8]) >> (h % bits % 8) & 1) == 0) return false;
  }
  return true;
}

// Adds the model's rows to `spill`; the row indexes given live in `infos`.
void Fill(const Model& m, Spill* spill, std::vector<std::unique_ptr<RowIndexInfo>>* infos) {
  for (const ModelRow& row : m.rows) {
    spill->StartRow(row.key);
    for (const ModelValue& value : row.values) {
      RowIndexInfo* info = nullptr;
      if (value.hasInfo) {
        info = infos->emplace_back(std::make_unique<RowIndexInfo>()).get();
        info->rowIdxHeader = value.header;
        for (size_t i = 0; i < value.indexKeys.size(); ++i) {
          info->rowIdxKeys_.push_back(value.indexKeys[i]);
          info->rowIdx_.push_back(const_cast<RowIndexEntry*>(&value.indexEntries[i]));
        }
      }
      ASSERT_EQ(spill->AddData(value.family, value.bytes, info), 0);
    }
    spill->FinishRow({});
  }
}

// Writes the model's spill as a bulk loader of segment container 70 does.
void WriteFilled(Model& m, Spill* spill, test::WrittenSpill* out) {
  FamilyInfoBuilder familyInfo;
  familyInfo.InitWithFamilyIds(m.ids, true, false);
  for (const int32_t id : m.ids) familyInfo.Get(id)->timeRange = m.times[id];

  FidMsg seg;
  seg.set_cid(70);
  ASSERT_EQ(out->Write(spill, &familyInfo,
                       {.segFid = &seg,
                        .spillId = m.spillId,
                        .canSplit = m.canSplit,
                        .localize = m.localize,
                        .sortedBucket = m.sorted}),
            0);
}

void WriteModel(Model& m, Spill* spill, test::WrittenSpill* out) {
  std::vector<std::unique_ptr<RowIndexInfo>> infos;
  Fill(m, spill, &infos);
  if (testing::Test::HasFatalFailure()) return;
  WriteFilled(m, spill, out);
}

void CheckSeed(uint32_t seed) {
  Model m = Generate(seed);
  Spill spill(m.ids.data(), static_cast<int32_t>(m.ids.size()), &m.schema, m.v2, nullptr, m.isJson);
  test::WrittenSpill out;
  WriteModel(m, &spill, &out);
  if (testing::Test::HasFatalFailure()) return;

  // Regions: family data first and flushed, nothing written twice.
  std::vector<std::pair<uint64_t, uint64_t>> written;
  bool flushed = false;
  for (const test::Region& region : out.regions) {
    if (region.len == 0) {
      flushed |= region.needFlush;
      continue;
    }
    const bool isFamily = region.offset >= 0x80000;
    EXPECT_NE(isFamily, flushed);
    EXPECT_TRUE(!region.canCompress || region.offset % 65536 == 0);
    written.emplace_back(region.offset, region.offset + region.len);
  }
  std::sort(written.begin(), written.end());
  for (size_t i = 1; i < written.size(); ++i) EXPECT_LE(written[i - 1].second, written[i].first);

  // The header and the map entry, as the table service finds them.
  const std::string header = out.Read(0, 12);
  ASSERT_EQ(header.substr(0, 4), "SPIL");
  const uint32_t keyIndexLength = test::Fixed32(header, 4);
  EXPECT_EQ(static_cast<uint8_t>(header[8]), m.spillId % 256);
  const uint32_t smeSize = static_cast<uint8_t>(header[9]) | static_cast<uint8_t>(header[10]) << 8;
  SpillMapEntry entry;
  ASSERT_TRUE(entry.ParseFromString(out.Read(12 + keyIndexLength, smeSize)));
  EXPECT_EQ(entry.keyidxoffset(), 12u);
  EXPECT_EQ(entry.keyidxlength(), keyIndexLength);
  EXPECT_EQ(entry.keyidxfmtversion(), m.v2 ? 2u : 0u);
  EXPECT_EQ(entry.fid().cid(), m.sorted || m.localize ? 0xFFFFFFFFu : 70u);
  EXPECT_EQ(entry.hasrowmetainfo(), m.isJson);

  // Families with data in spill order; compressible ones on 64 KiB, the others back to back.
  std::map<int32_t, const SpillMapEntry::FamilyEntry*> families;
  uint64_t next = std::max<uint64_t>(
      0x80000, (keyIndexLength + 12 + 2016 + (m.sorted ? entry.bloomlength() : 0) + 0xFFFF) &
                   ~uint64_t{0xFFFF});
  int at = 0;
  for (const int32_t id : m.ids) {
    const FamilyWriter* fw = spill.FindFamilyWriter(id);
    if (fw->sz == 0) continue;
    ASSERT_LT(at, entry.families_size());
    const SpillMapEntry::FamilyEntry& family = entry.families(at++);
    EXPECT_EQ(family.id(), id);
    families[id] = &family;
    if (m.v2) {
      EXPECT_EQ(family.timerange().mints(), m.times[id].mints_);
      EXPECT_EQ(family.timerange().maxts(), m.times[id].maxts_);
    }
    if (!family.has_offset()) continue;
    const bool compressible = m.schema.families[id].compression.value_or(FCT_OFF) != FCT_OFF;
    if (compressible) next = (next + 0xFFFF) & ~uint64_t{0xFFFF};
    EXPECT_EQ(family.offset(), next);
    next += family.length();
    if (compressible) next = (next + 0xFFFF) & ~uint64_t{0xFFFF};
  }
  EXPECT_EQ(at, entry.families_size());

  std::string why;
  const auto index = test::ReadKeyIndex(out.Read(12, keyIndexLength), entry.ldbidxlength(), &why);
  ASSERT_TRUE(index) << why;
  ASSERT_EQ(index->rows.size(), m.rows.size());

  // The bloom filter: in the file for a sorted bucket, else the in-memory entry's 1000 bytes.
  const SpillMapEntry* withBloom = out.writer.GetSpillMapEntryExtn() != nullptr
                                       ? out.writer.GetSpillMapEntryExtn()
                                       : out.writer.GetSpillMapEntry();
  const std::string bloom =
      m.sorted ? out.Read(entry.bloomoffset(), entry.bloomlength()) : withBloom->bloom();
  EXPECT_EQ(static_cast<uint32_t>(entry.bloomoffset()),
            m.sorted ? 12 + keyIndexLength + smeSize : 0);

  SpillDataIterator iterator(&spill);
  for (size_t r = 0; r < m.rows.size(); ++r) {
    const ModelRow& row = m.rows[r];
    SCOPED_TRACE(r);
    EXPECT_EQ(index->rows[r].first, row.key);
    EXPECT_TRUE(BloomHas(bloom, entry.bloombitsperkey(), row.key));
    const std::string& data = index->rows[r].second;
    test::KeyEntry keyEntry;
    if (m.v2) {
      const auto parsed = test::ReadKeyEntryV2(data, &why);
      ASSERT_TRUE(parsed) << why;
      keyEntry = *parsed;
    } else {
      SpillKeyEntry message;
      ASSERT_TRUE(message.ParseFromString(data));
      for (const SpillKeyEntry::FamilyValue& value : message.values()) {
        keyEntry.values.push_back({.id = static_cast<uint32_t>(value.id()),
                                   .inlined = value.inlined(),
                                   .offset = value.offset(),
                                   .length = value.length()});
      }
      keyEntry.inlineArea = message.inlinevalue();
      EXPECT_EQ(message.has_inlinevalue(), !message.inlinevalue().empty());
    }
    ASSERT_EQ(keyEntry.values.size(), row.values.size());

    StringRef key;
    SpillKeyFamilyDataIterator values;
    ASSERT_TRUE(iterator.GetNext(&key, &values));
    EXPECT_EQ(key.view(), row.key);
    for (size_t v = 0; v < row.values.size(); ++v) {
      const ModelValue& expected = row.values[v];
      const test::Value& value = keyEntry.values[v];
      SCOPED_TRACE(v);
      ASSERT_EQ(value.id, static_cast<uint32_t>(expected.family));
      ASSERT_EQ(value.length, expected.bytes.size());
      const std::string bytes =
          value.inlined
              ? keyEntry.inlineArea.substr(value.offset, value.length)
              : out.Read(families.at(expected.family)->offset() + value.offset, value.length);
      EXPECT_EQ(bytes, expected.bytes);
      EXPECT_LE(keyEntry.inlineArea.size(), 160u);
      EXPECT_TRUE(expected.indexKeys.empty() || !value.inlined);

      uint32_t id = 0;
      StringRef iterated;
      ASSERT_TRUE(values.GetNext(&id, &iterated));
      EXPECT_EQ(id, value.id);
      EXPECT_EQ(test::Bytes(iterated), expected.bytes);

      if (!m.v2) continue;
      EXPECT_EQ(value.hasRowIndex, !expected.indexKeys.empty());
      if (value.hasRowIndex) {
        const uint32_t headerLength = test::Fixed32(value.rowIndex, 0);
        EXPECT_EQ(value.rowIndex.substr(4, headerLength), expected.header.SerializeAsString());
        const auto block = test::ReadBlock(value.rowIndex.substr(4 + headerLength), &why);
        ASSERT_TRUE(block) << why;
        ASSERT_EQ(block->size(), expected.indexKeys.size());
        for (size_t i = 0; i < block->size(); ++i) {
          EXPECT_EQ((*block)[i].first, expected.indexKeys[i]);
          EXPECT_EQ((*block)[i].second, expected.indexEntries[i].SerializeAsString());
        }
      }
      ASSERT_EQ(value.meta.has_value(), m.isJson);
      if (m.isJson) {
        RowMetaInfo stored;
        ASSERT_TRUE(stored.ParseFromString(*value.meta));
        EXPECT_EQ(StoredTimes(stored.rih(), entry.basetime()), Times(expected.header));
      }
    }
    uint32_t id = 0;
    StringRef none;
    EXPECT_FALSE(values.GetNext(&id, &none));
  }
}

TEST(SpillModel, EveryRowValueAndTimeComesBack) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    CheckSeed(seed);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

// What a written spill comes to: each region's place and flags and the bytes written, and the
// map entry (with its extension) that the loader records.
uint64_t Digest(const test::WrittenSpill& out) {
  std::string all;
  for (const test::Region& r : out.regions) {
    all += std::to_string(r.offset) + ' ' + std::to_string(r.len) + ' ' + std::to_string(r.padLen) +
           ' ' + std::to_string(r.canCompress) + std::to_string(r.markCompressFailed) +
           std::to_string(r.needFlush) + std::to_string(r.writeDone) + ' ' +
           std::to_string(r.compressorType) + '\n';
    if (r.len > 0) all += out.Read(r.offset, r.len);
  }
  all += out.writer.GetSpillMapEntry()->SerializeAsString();
  if (const SpillMapEntry* extension = out.writer.GetSpillMapEntryExtn()) {
    all += extension->SerializeAsString();
  }
  return MurmurHash64A(all.data(), all.size(), 0);
}

// Large spills of plain rows, as a bulk loader writes them: 16-byte keys and three values a row,
// of 100 bytes or of 1 to `longest`, as a new file (one probe a key) or a sorted bucket (four).
// The rows are added value by value, or whole with the values placed by their family's position.
struct PlainRows {
  bool sortedBucket = false;
  bool deferKeyIndex = false;
  bool wholeRows = false;
  size_t longest = 0;  // 0: every value 100 bytes.
};

uint64_t DigestOfPlainRows(int rows, PlainRows how) {
  test::Schema schema;
  const std::vector<int32_t> ids = {3, 1, 2};
  for (const int32_t id : ids) schema.families[id] = {};
  schema.families[2].compression = 2;
  Spill spill(ids.data(), 3, &schema, true, nullptr, false);
  if (how.deferKeyIndex) spill.DeferKeyIndex();
  std::mt19937 random(7);
  const uint32_t positions[] = {0, 1, 2};
  for (int row = 0; row < rows; ++row) {
    char key[17];
    snprintf(key, sizeof(key), "key%013d", row);
    std::string values[3];
    for (std::string& value : values) {
      value = RandomBytes(
          random, how.longest == 0 ? 100 : 1 + random() % static_cast<uint32_t>(how.longest));
    }
    if (how.wholeRows) {
      const StringRef refs[] = {StringRef(values[0]), StringRef(values[1]), StringRef(values[2])};
      EXPECT_EQ(spill.AddRowAt(StringRef(key, 16), 3, positions, refs), 0);
      continue;
    }
    spill.StartRow(StringRef(key, 16));
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(spill.AddData(ids[i], StringRef(values[i]), nullptr), 0);
    }
    spill.FinishRow({});
  }
  FamilyInfoBuilder info;
  test::FillTimes(&info, ids);
  test::WrittenSpill out;
  EXPECT_EQ(out.Write(&spill, &info, {.spillId = 5, .sortedBucket = how.sortedBucket}), 0);
  return Digest(out);
}

// A spill written again, as a failed import is repaired, makes the same file.
TEST(SpillModel, ASpillWrittenAgainIsTheSameFile) {
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model m = Generate(seed);
    Spill spill(m.ids.data(), static_cast<int32_t>(m.ids.size()), &m.schema, m.v2, nullptr,
                m.isJson);
    test::WrittenSpill first;
    WriteModel(m, &spill, &first);
    test::WrittenSpill again;
    WriteFilled(m, &spill, &again);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Digest(again), Digest(first));
  }
}

// The bytes of seeded spills are those that the servers have always been given.
TEST(SpillModel, TheBytesWrittenStayTheSame) {
  ManualClock clock;
  clock.SetWallTime(std::chrono::microseconds(1'767'000'000'123'456));
  std::string digests;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    Model m = Generate(seed);
    Spill spill(m.ids.data(), static_cast<int32_t>(m.ids.size()), &m.schema, m.v2, nullptr,
                m.isJson);
    test::WrittenSpill out;
    WriteModel(m, &spill, &out);
    if (HasFatalFailure()) return;
    digests += std::to_string(Digest(out)) + ' ';
  }
  EXPECT_EQ(MurmurHash64A(digests.data(), digests.size(), 0), 3893506946311049361u) << digests;
  EXPECT_EQ(DigestOfPlainRows(20'000, {}), 599511292061311209u);
  EXPECT_EQ(DigestOfPlainRows(20'000, {.sortedBucket = true}), 2966253194088072967u);
}

// A key index left to the writer, as a bulk loader's spills leave it, gives the bytes of one built
// as the rows finish: seeded spills of both formats, and large ones of one probe a key and of four.
TEST(SpillModel, ADeferredKeyIndexWritesTheSameFile) {
  ManualClock clock;
  clock.SetWallTime(std::chrono::microseconds(1'767'000'000'123'456));
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model m = Generate(seed);
    uint64_t digests[2] = {};
    for (const bool defer : {false, true}) {
      Spill spill(m.ids.data(), static_cast<int32_t>(m.ids.size()), &m.schema, m.v2, nullptr,
                  m.isJson);
      if (defer) spill.DeferKeyIndex();
      test::WrittenSpill out;
      WriteModel(m, &spill, &out);
      if (HasFatalFailure()) return;
      digests[defer] = Digest(out);
    }
    EXPECT_EQ(digests[1], digests[0]);
  }
  EXPECT_EQ(DigestOfPlainRows(20'000, {.deferKeyIndex = true}), 599511292061311209u);
  EXPECT_EQ(DigestOfPlainRows(20'000, {.sortedBucket = true, .deferKeyIndex = true}),
            2966253194088072967u);
}

// Rows added whole, their values placed by position, as a bulk loader adds them, give the bytes of
// rows added value by value: values that go inline, fill a stream or straddle its chunks.
TEST(SpillModel, RowsAddedWholeWriteTheSameFile) {
  EXPECT_EQ(DigestOfPlainRows(20'000, {.deferKeyIndex = true, .wholeRows = true}),
            599511292061311209u);
  for (const bool sortedBucket : {false, true}) {
    const PlainRows byValue{.sortedBucket = sortedBucket, .longest = 3000};
    PlainRows whole = byValue;
    whole.wholeRows = true;
    whole.deferKeyIndex = true;
    EXPECT_EQ(DigestOfPlainRows(3'000, whole), DigestOfPlainRows(3'000, byValue)) << sortedBucket;
  }
}

}  // namespace
}  // namespace vekt::fs
