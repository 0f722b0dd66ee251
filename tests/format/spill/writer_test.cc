// Where the spill writer puts each part of a spill file, and what its map entry says.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <tuple>

#include "base/murmur_hash.h"
#include "format/spill/bloom_filter.h"
#include "format/spill/spill_map_entry.h"
#include "format/spill/spill_writer.h"
#include "tests/format/spill/file_reader.h"
#include "tests/format/spill/support.h"
#include "tests/format/spill/writer_harness.h"

namespace vekt::fs {
namespace {

using test::WrittenSpill;

constexpr uint32_t kLzf = 2;
constexpr uint32_t kLz4 = 3;

// Families 1, 2, ... with the given compressions; one row, every family a 100-byte value.
struct WriterFixture {
  explicit WriterFixture(std::vector<std::optional<uint32_t>> compressions, int rows = 1,
                         const FidMsg* bucket = nullptr) {
    // Ids start at 1 while positions start at 0, so the family at position i of a map entry has id
    // i + 1 and is filled with the letter 'b' + i.
    for (size_t i = 0; i < compressions.size(); ++i) {
      ids.push_back(static_cast<int32_t>(i + 1));
      schema.families[ids.back()].compression = compressions[i];
    }
    test::FillTimes(&info, ids);
    spill = std::make_unique<Spill>(ids.data(), static_cast<int32_t>(ids.size()), &schema, true,
                                    bucket, false);
    for (int row = 0; row < rows; ++row) {
      char key[16];
      // Zero padding keeps the byte order of the keys equal to their row order. Twelve characters
      // and the NUL fit the buffer.
      snprintf(key, sizeof(key), "row%09d", row);
      spill->StartRow(key);
      for (const int32_t id : ids) {
        // A bucket-backed spill takes a place in the bucket instead of bytes. Family 2 gets offset
        // 2000 for row 0 and 2100 for row 1, so the 100-byte values of one family touch.
        const int err = bucket != nullptr ? spill->AddDataPointer(id, 1000 * id + 100 * row, 100)
                                          : spill->AddData(id, std::string(100, 'a' + id), nullptr);
        EXPECT_EQ(err, 0);
      }
      spill->FinishRow({});
    }
  }

  std::vector<int32_t> ids;
  test::Schema schema;
  FamilyInfoBuilder info;
  std::unique_ptr<Spill> spill;
};

TEST(SpillWriter, FamiliesAreLaidOutBehindTheIndexArea) {
  WriterFixture f({kLz4, std::nullopt, FCT_OFF, kLzf});
  WrittenSpill out;
  ASSERT_EQ(out.Write(f.spill.get(), &f.info), 0);
  EXPECT_TRUE(out.createNewSpill);
  // A compressible family takes whole 64 KiB units: 100 bytes are padded by 65436, which puts the
  // second family at 0x90000. Uncompressed families are packed, so the third starts 100 bytes
  // later. The fourth is compressible again and moves from 0x900C8 up to 0xA0000. FCT_OFF behaves
  // like no setting.
  const struct {
    uint64_t offset;
    uint32_t padLen;
    bool canCompress;
    uint8_t type;
  } kFamilies[] = {
      {0x80000, 65536 - 100, true, kLz4},
      {0x90000, 0, false, 0},
      {0x90000 + 100, 0, false, 0},
      {0xA0000, 65536 - 100, true, kLzf},
  };
  // The regions stand in the order handed out, not by offset: the families from 512 KiB on come
  // before the header at 0.
  const std::vector<test::Region> regions = out.DataRegions();
  ASSERT_EQ(regions.size(), 4u + 4);  // and header, index block, data blocks, map entry
  const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i].offset, kFamilies[i].offset);
    EXPECT_EQ(regions[i].len, 100u);
    EXPECT_EQ(regions[i].padLen, kFamilies[i].padLen);
    EXPECT_EQ(regions[i].canCompress, kFamilies[i].canCompress);
    EXPECT_EQ(regions[i].markCompressFailed, !kFamilies[i].canCompress);
    EXPECT_EQ(regions[i].compressorType, kFamilies[i].type);
    EXPECT_EQ(entry.families(i).offset(), kFamilies[i].offset);
    EXPECT_EQ(entry.families(i).length(), 100u);
    EXPECT_EQ(entry.families(i).timerange().mints(), 100 + i);
    EXPECT_EQ(out.Read(kFamilies[i].offset, 100), std::string(100, 'b' + i));
  }
  // Everything behind the family data: flushed, then the index area from 0, then done.
  EXPECT_TRUE(out.regions[4].len == 0 && out.regions[4].needFlush);
  // This list leaves out empty regions, so its index 4 is the header, while index 4 of out.regions
  // is the flush. The header takes 12 bytes and the key index starts right behind it.
  EXPECT_EQ(regions[4].offset, 0u);
  EXPECT_EQ(regions[4].len, 12u);
  EXPECT_EQ(regions[5].offset, 12u);
  EXPECT_EQ(out.regions.back().len, 0u);
  EXPECT_TRUE(out.regions.back().writeDone);
  EXPECT_STREQ(out.writer.GetState(), "StateUpdateSpillMapEntry");

  // The client compresses: nothing is marked compressible, nothing is raised to 64 KiB.
  f.schema.clientCompression = true;
  // The same spill is written a second time by a new writer, and the changed flag counts although
  // the rows were added before.
  WrittenSpill plain;
  ASSERT_EQ(plain.Write(f.spill.get(), &f.info), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(plain.DataRegions()[i].offset, 0x80000u + 100 * i);
    EXPECT_TRUE(plain.DataRegions()[i].markCompressFailed && !plain.DataRegions()[i].canCompress);
  }

  // An index area past 512 KiB moves the family data to the next 64 KiB boundary behind it.
  WriterFixture many({std::nullopt}, 30000);
  WrittenSpill big;
  ASSERT_EQ(big.Write(many.spill.get(), &many.info), 0);
  // The area in front of the data holds the key index, the 12-byte header and 2016 bytes set aside
  // for the map entry, whatever the entry's real size.
  const uint32_t reserve = big.writer.GetSpillMapEntry()->keyidxlength() + 12 + 2016;
  ASSERT_GT(reserve, 0x80000u);
  // Adding 0xFFFF and clearing the low 16 bits rounds up: 0x80001 becomes 0x90000, and 0x90000
  // stays.
  EXPECT_EQ(big.DataRegions()[0].offset, (reserve + 0xFFFF) & ~0xFFFFu);
  EXPECT_EQ(big.writer.GetSpillMapEntry()->families(0).offset(), big.DataRegions()[0].offset);
}

TEST(SpillWriter, AppendsFollowThePreviousSpillWhereTheyFit) {
  FidMsg seg;
  // The container id decides whether the old file can be appended to: old shares the segment's 7,
  // and elsewhere differs from old in that alone.
  seg.set_cid(7);
  FidMsg old = seg;
  old.set_cinum(55);
  FidMsg elsewhere = old;
  elsewhere.set_cid(8);
  // The old ends are rounded up before use: 0x2001 gives a header at 0x4000, and 0x90001 gives
  // data at 0xA0000. Two padded families need 0x20000 bytes, so from 0x3E0000 they end exactly at
  // 4 MiB, which is allowed, and from 0x3F0000 they would end at 0x410000. When an append is
  // refused, the whole spill goes to a new file with the usual offsets.
  const struct {
    const char* what;
    std::vector<std::optional<uint32_t>> families;
    const FidMsg* oldFid;
    uint32_t spillId, oldKeyIdxEnd, oldCFEnd;
    bool appended;
    uint64_t header, firstFamily;
  } kCases[] = {
      {"first data of the file", {std::nullopt}, &old, 2, 0x2001, 0, true, 0x4000, 0x80000},
      {"behind the old data", {std::nullopt}, &old, 2, 0x2001, 0x90001, true, 0x4000, 0xA0000},
      {"spill 1 never appends", {std::nullopt}, &old, 1, 0x2001, 0, false, 0, 0x80000},
      {"no old file", {std::nullopt}, nullptr, 2, 0x2001, 0, false, 0, 0x80000},
      {"another container", {std::nullopt}, &elsewhere, 2, 0x2001, 0, false, 0, 0x80000},
      {"the index area would pass 512 KiB", {std::nullopt}, &old, 2, 0x7F000, 0, false, 0, 0x80000},
      {"the data would pass 4 MiB", {std::nullopt}, &old, 2, 0x2001, 0x3FFFC0, false, 0, 0x80000},
      {"padded families fit", {kLz4, kLz4}, &old, 2, 0x2001, 0x3E0000, true, 0x4000, 0x3E0000},
      {"padding takes them past 4 MiB", {kLz4, kLz4}, &old, 2, 0x2001, 0x3F0000, false, 0, 0x80000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WriterFixture f(c.families);
    WrittenSpill out;
    ASSERT_EQ(out.Write(f.spill.get(), &f.info,
                        {.segFid = &seg,
                         .spillId = c.spillId,
                         .oldSpillFid = c.oldFid,
                         .oldKeyIdxEnd = c.oldKeyIdxEnd,
                         .oldCFEnd = c.oldCFEnd}),
              0);
    EXPECT_EQ(out.createNewSpill, !c.appended);
    const std::vector<test::Region> regions = out.DataRegions();
    EXPECT_EQ(regions[0].offset, c.firstFamily);
    // The families' regions come first, so their number is the index of the header region, while
    // c.header is its offset.
    const size_t header = c.families.size();
    EXPECT_EQ(regions[header].offset, c.header);
    EXPECT_EQ(regions[header + 1].offset, c.header + 12);
    const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
    EXPECT_EQ(entry.keyidxoffset(), c.header + 12);
    EXPECT_EQ(entry.fid().cinum(), c.appended ? 55u : 1234u);
    // The end of the last family's data without its padding. The two areas have limits of their
    // own: 4 MiB for the data, and 512 KiB for header, key index and map entry.
    const uint64_t lastEnd = regions[header - 1].offset + regions[header - 1].len;
    if (c.appended) {
      EXPECT_LE(lastEnd, 0x400000u);
      EXPECT_LE(entry.keyidxoffset() + entry.keyidxlength() + out.writer.GetSpillHeaderSmeSize(),
                0x80000u);
    }
  }
}

TEST(SpillWriter, TheBloomFilterIsSizedByTheKeys) {
  // An unsorted spill has a fixed 8000 bits, and the bits per key are 8000 divided by the keys,
  // rounded down: 1000 keys give 8 and 8001 give 0, while no key counts as one. A sorted bucket
  // fixes 7 bits per key and lets the length grow from 1000 bytes: 1143 keys give 8001 bits, cut
  // to 1000 bytes, and 1144 give 8008, which is 1001 bytes.
  const struct {
    bool sorted;
    int keys;
    uint32_t bitsPerKey, length;
  } kCases[] = {
      {false, 0, 8000, 1000},    {false, 1, 8000, 1000},    {false, 1000, 8, 1000},
      {false, 8001, 0, 1000},    {true, 1143, 7, 1000},     {true, 1144, 7, 1001},
      {true, 599186, 7, 524287}, {true, 599187, 7, 524288},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keys);
    test::Schema schema;
    schema.families[1] = {};
    const int32_t id = 1;
    Spill spill(&id, 1, &schema, true, nullptr, false);
    for (int row = 0; row < c.keys; ++row) {
      char key[16];
      snprintf(key, sizeof(key), "%08d", row);
      spill.StartRow(key);
      ASSERT_EQ(spill.AddData(1, std::string(40, 'v'), nullptr), 0);
      spill.FinishRow({});
    }
    FamilyInfoBuilder info;
    test::FillTimes(&info, {1});
    WrittenSpill out;
    ASSERT_EQ(out.Write(&spill, &info, {.sortedBucket = c.sorted}), 0);
    const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
    EXPECT_EQ(entry.bloombitsperkey(), c.bitsPerKey);
    EXPECT_EQ(out.writer.BloomLength(), c.length);
    EXPECT_EQ(entry.bloom().size(), 1000u);  // only the head, whatever the length
    if (!c.sorted) {
      EXPECT_FALSE(entry.has_bloomoffset());
      continue;
    }
    // The filter lies behind the map entry; a larger index area than 512 KiB moves the data.
    const uint64_t bloomAt =
        entry.keyidxoffset() + entry.keyidxlength() + out.writer.GetSpillHeaderSmeSize();
    // The field is signed while the offset is not, so the cast compares the 32 bits as an unsigned
    // number.
    EXPECT_EQ(static_cast<uint32_t>(entry.bloomoffset()), bloomAt);
    EXPECT_EQ(entry.bloomlength(), c.length);
    EXPECT_EQ(out.Read(bloomAt, c.length), std::string(out.writer.BloomBytes(), c.length));
    // The filter counts toward the area before the data. 524288 bytes of filter fill 512 KiB
    // alone, so the key index and the entry push the data to a later 64 KiB boundary.
    const uint64_t reserve = entry.keyidxlength() + 12 + 2016 + c.length;
    EXPECT_EQ(entry.families(0).offset(),
              std::max<uint64_t>(0x80000, (reserve + 0xFFFF) & ~uint64_t{0xFFFF}));
  }
  // The pairs agree with bits per key times ln 2, rounded down and held between 1 and 30: 8 gives
  // 5.5 and so 5 probes, 7 gives 4.9 and so 4.
  const std::pair<int, int> kProbes[] = {{8000, 30}, {8, 5}, {7, 4}, {0, 1}};
  for (const auto& [bitsPerKey, probes] : kProbes) {
    BloomFilter bloom;
    char bits[8] = {};
    bloom.Init(bits, sizeof(bits), bitsPerKey);
    EXPECT_EQ(bloom.Probes(), probes);
  }
}

// The probes as the table service makes them: the key's hash, then steps of the hash of that.
std::vector<uint64_t> Probes(std::string_view key, int k, uint64_t bits) {
  // Unsigned arithmetic wraps at 2^64, and the remainder is taken of the wrapped sum at each step.
  // Stepping the remainder instead can give other bits once the sum has wrapped.
  uint64_t h = MurmurHash64A(key.data(), key.size(), 0xDEADF00D);
  const uint64_t delta = MurmurHash64A(&h, 8, 0xDEADF00D);
  std::vector<uint64_t> out;
  for (int i = 0; i < k; ++i, h += delta) out.push_back(h % bits);
  return out;
}

// The probes' reduction gives the servers' `%` for the bits of every filter length, at the ends
// of the 64-bit range and at the multiples of the divisor where a rounding error would show.
TEST(SpillBloomFilter, TheReductionIsTheRemainder) {
  std::mt19937_64 random(11);
  for (const uint64_t d :
       {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{8000}, uint64_t{8008}, uint64_t{8 * 524287},
        uint64_t{8 * 524288}, uint64_t{1} << 40, (uint64_t{1} << 63) - 25}) {
    const Remainder mod(d);
    std::vector<uint64_t> xs = {0, 1, d - 1, d, d + 1, UINT64_MAX, UINT64_MAX - 1};
    // The quotients give the largest multiple of d that fits in 64 bits, the one before it and a
    // smaller one, each with its neighbours. Where q * d overflows it wraps to another 64-bit
    // value, which is as good an input, since both sides get the same x.
    for (const uint64_t q : {UINT64_MAX / d, UINT64_MAX / d - 1, uint64_t{1} << 20}) {
      xs.push_back(q * d);
      xs.push_back(q * d - 1);
      xs.push_back(q * d + d - 1);
    }
    for (int i = 0; i < 100000; ++i) xs.push_back(random());
    for (const uint64_t x : xs) ASSERT_EQ(mod.Of(x), x % d) << x << " mod " << d;
  }
  // Every filter length that a writer makes, from the entry's 1000 bytes to a sorted bucket's
  // largest, each at the top of the range, around its last multiple and at random hashes.
  for (uint64_t length = SpillWriter::kMinBloomLen; length <= SpillWriter::kMaxBloomLen; ++length) {
    const uint64_t d = 8 * length;
    const Remainder mod(d);
    // The largest multiple of d in 64 bits has remainder 0 and the number before it d - 1, the two
    // ends between which a quotient wrong by one shows.
    const uint64_t last = UINT64_MAX / d * d;
    for (const uint64_t x : {UINT64_MAX, last, last - 1, random(), random(), random()}) {
      ASSERT_EQ(mod.Of(x), x % d) << x << " mod " << d;
    }
  }
}

TEST(SpillBloomFilter, SetsTheServersBitsAndMissesAtTheExpectedRate) {
  // Every probe count and a length whose bits are no round number.
  for (const auto& [bitsPerKey, probes, length] :
       {std::tuple{8000, 30, 1000}, std::tuple{7, 4, 1001}, std::tuple{0, 1, 524288}}) {
    std::vector<char> bits(length);
    std::vector<char> expected(length);
    BloomFilter bloom;
    bloom.Init(bits.data(), bits.size(), bitsPerKey);
    for (int i = 0; i < 300; ++i) {
      const std::string key = "key" + std::to_string(i);
      bloom.Add(key);
      // Bits count from the low end of each byte: bit 10 is mask 4 in byte 1.
      for (const uint64_t bit : Probes(key, probes, 8 * length))
        expected[bit / 8] |= static_cast<char>(1 << bit % 8);
    }
    EXPECT_EQ(bits, expected) << bitsPerKey;
  }

  // 1000 keys at 8 bits each match the 8000 bits of the filter, with 5 probes a key. The literals
  // 5 and 8000 below have to follow if the length or the 8 changes.
  std::vector<char> bits(1000);
  BloomFilter bloom;
  bloom.Init(bits.data(), bits.size(), 8);
  std::vector<char> expected(1000);
  const int n = 1000;
  for (int i = 0; i < n; ++i) {
    const std::string key = "key" + std::to_string(i);
    bloom.Add(key);
    for (const uint64_t bit : Probes(key, 5, 8000))
      expected[bit / 8] |= static_cast<char>(1 << bit % 8);
  }
  EXPECT_EQ(bits, expected);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(bloom.MayContain("key" + std::to_string(i)));
  int falsePositives = 0;
  const int absent = 100000;
  for (int i = 0; i < absent; ++i) falsePositives += bloom.MayContain("absent" + std::to_string(i));
  // The usual estimate: a bit is still 0 with probability e^(-5 * 1000 / 8000), about 0.535, so an
  // absent key finds all five bits set with probability 0.465^5, about 0.022. The bounds leave a
  // factor of two on each side.
  const double theory = std::pow(1 - std::exp(-5.0 * n / 8000), 5);
  const double measured = static_cast<double>(falsePositives) / absent;
  EXPECT_LT(measured, 2 * theory);
  EXPECT_GT(measured, theory / 2);
}

// The spill's key index is the writer's once handed out; a row started after that, or one started
// before and finished after, stops the process before it reaches the file's streams.
TEST(SpillWriterDeath, ARowAfterTheHandOffStopsTheProcess) {
  WriterFixture f({std::nullopt});
  f.spill->StartRow("zz", 0);
  WrittenSpill out;
  ASSERT_EQ(out.Write(f.spill.get(), &f.info, {}), 0);
  // The block runs in a child process, so in this process the row is still open and the spill
  // unchanged for the second check. The pattern is matched against the child's error output, so a
  // death for another reason fails the test.
  EXPECT_DEATH(
      {
        ASSERT_EQ(f.spill->AddData(1, "v", nullptr), 0);
        f.spill->FinishRow({});
      },
      "keyIndexFinished_");
  EXPECT_DEATH(f.spill->StartRow("zzz", 0), "keyIndexFinished_");
}

TEST(SpillWriter, TheHeaderAndEntryFields) {
  WriterFixture f({std::nullopt});
  // The explicit 0 makes maxrunnelseq present with the value 0. The second spill below gives no
  // number for its row and has no such field.
  f.spill->StartRow("zz", 0);
  ASSERT_EQ(f.spill->AddData(1, "v", nullptr), 0);
  f.spill->FinishRow({});
  const StringRef emptyUuid("");
  WrittenSpill out;
  ASSERT_EQ(out.Write(f.spill.get(), &f.info, {.spillId = 256, .uuid = &emptyUuid}), 0);
  // Twelve bytes: four of signature, four of key index length, one of spill id, two of map entry
  // size with the low byte first, and a zero.
  const std::string header = out.Read(0, 12);
  EXPECT_EQ(header.substr(0, 4), "SPIL");
  EXPECT_EQ(test::Fixed32(header, 4), out.writer.GetSpillMapEntry()->keyidxlength());
  EXPECT_EQ(header[8], '\0');  // 256 keeps its low 8 bits
  EXPECT_EQ(static_cast<uint8_t>(header[9]) | static_cast<uint8_t>(header[10]) << 8,
            out.writer.GetSpillHeaderSmeSize());
  EXPECT_EQ(header[11], '\0');
  const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
  EXPECT_FALSE(entry.has_uuid());
  EXPECT_EQ(entry.maxrunnelseq(), 0);
  EXPECT_FALSE(entry.has_hasrowmetainfo());
  EXPECT_EQ(entry.usage().numrows(), 2);
  const SpaceUsage& usage = entry.usage();
  EXPECT_TRUE(usage.has_numlogicalblocks() && usage.has_numphysicalblocks() &&
              usage.has_numrowswithdelete() && usage.has_numrowswithhasdeletes() &&
              usage.has_numremoteblocks() && usage.has_numspills() && usage.has_numsegments());
  EXPECT_FALSE(usage.has_timerange());

  WriterFixture noSeq({std::nullopt});
  WrittenSpill second;
  const StringRef uuid("0123456789abcdef");
  ASSERT_EQ(second.Write(noSeq.spill.get(), &noSeq.info, {.header = false, .uuid = &uuid}), 0);
  EXPECT_FALSE(second.writer.GetSpillMapEntry()->has_maxrunnelseq());
  EXPECT_EQ(second.writer.GetSpillMapEntry()->uuid(), "0123456789abcdef");
  // Without a header the key index starts the file, and no map entry is written.
  EXPECT_EQ(second.writer.GetSpillMapEntry()->keyidxoffset(), 0u);
  EXPECT_EQ(second.DataRegions().size(), 1u + 2);
}

TEST(SpillWriter, ABucketBackedSpillPointsIntoItsBucket) {
  FidMsg bucket;
  bucket.set_cid(9);
  bucket.set_cinum(3);
  WriterFixture f({kLz4, std::nullopt}, 2, &bucket);
  // Bytes become whole 8 KiB blocks, rounded down, so the 5 bytes over do not make a 21st logical
  // block. Physical comes before logical, here and in AddSpillUsageNumBlocks.
  f.spill->TransferBucketByteUsage(10 * 8192, 20 * 8192 + 5);
  WrittenSpill out;
  ASSERT_EQ(out.Write(f.spill.get(), &f.info), 0);
  // The family data already lies in the bucket, so none is handed out and the first region is the
  // flush.
  EXPECT_TRUE(out.regions[0].len == 0 && out.regions[0].needFlush);
  const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
  ASSERT_EQ(entry.families_size(), 2);
  EXPECT_EQ(entry.families(1).offset(), 2000u);
  EXPECT_EQ(entry.families(1).length(), 200u);
  EXPECT_EQ(entry.backingbucketfid().cinum(), 3u);
  EXPECT_EQ(entry.usage().numphysicalblocks(), 10);
  EXPECT_EQ(entry.usage().numlogicalblocks(), 20);
  out.writer.AddSpillUsageNumBlocks(1, 2);
  EXPECT_EQ(out.writer.GetSpillUsage()->numPhysicalBlocks_, 11);
  EXPECT_EQ(out.writer.GetSpillUsage()->numLogicalBlocks_, 22);
}

TEST(SpillWriter, ContainerIdsAreLocalized) {
  SpillMapEntry source;
  source.mutable_fid()->set_cid(7);
  source.mutable_fid()->set_cinum(5);
  source.mutable_fid()->set_uniq(6);
  SpillMapEntry local;
  // The given container is replaced by 0xFFFFFFFF where it matches, and other ids are copied as
  // they are. A bucket id that is absent stays absent.
  LocalizeSpillMapEntry(&local, source, 7);
  EXPECT_EQ(local.fid().cid(), 0xFFFFFFFFu);
  EXPECT_EQ(local.fid().cinum(), 5u);
  EXPECT_FALSE(local.has_backingbucketfid());
  LocalizeSpillMapEntry(&local, source, 8);
  EXPECT_EQ(local.fid().cid(), 7u);
  source.mutable_backingbucketfid()->set_cid(7);
  LocalizeSpillMapEntry(&source, source, 7);
  EXPECT_EQ(source.fid().cid(), 0xFFFFFFFFu);
  EXPECT_EQ(source.backingbucketfid().cid(), 0xFFFFFFFFu);
  // An entry without a file id gets one, with container 0. That default is compared like a set id,
  // so it is replaced when the given container is 0.
  SpillMapEntry none;
  LocalizeSpillMapEntry(&local, none, 3);
  EXPECT_TRUE(local.has_fid() && local.fid().cid() == 0);
  LocalizeSpillMapEntry(&local, none, 0);
  EXPECT_EQ(local.fid().cid(), 0xFFFFFFFFu);

  // In the file: a sorted bucket always; another spill when asked and in the segment's container.
  FidMsg seg;
  seg.set_cid(70);
  // The file's own container is 70, from the harness. The sorted bucket is localized although
  // localize is false, and the third case asks for it in vain, since its segment lies in container
  // 71.
  for (const auto& [sorted, localize, segCid, cid] :
       {std::tuple{true, false, 70u, 0xFFFFFFFFu}, std::tuple{false, true, 70u, 0xFFFFFFFFu},
        std::tuple{false, true, 71u, 70u}, std::tuple{false, false, 70u, 70u}}) {
    WriterFixture f({std::nullopt});
    seg.set_cid(segCid);
    WrittenSpill out;
    ASSERT_EQ(out.Write(f.spill.get(), &f.info,
                        {.segFid = &seg, .localize = localize, .sortedBucket = sorted}),
              0);
    const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
    // The copy in the file is read from behind the key index, because it differs from the entry in
    // memory: usage and bloom are left out of it.
    SpillMapEntry inFile;
    ASSERT_TRUE(inFile.ParseFromString(
        out.Read(entry.keyidxoffset() + entry.keyidxlength(), out.writer.GetSpillHeaderSmeSize())));
    EXPECT_EQ(inFile.fid().cid(), cid);
    EXPECT_EQ(inFile.fid().cinum(), 1234u);
    EXPECT_FALSE(inFile.has_usage() || inFile.has_bloom());
  }
}

// The bloom filter moves into an extension once the entry would pass 2015 bytes with it.
TEST(SpillWriter, TheEntrySplitsAbove2015Bytes) {
  // These make sure that the loop meets both sides of the limit: 1015 bytes and a filter of 1000
  // make 2015 and stay together, while 1016 bytes make 2016 and split.
  bool saw1015 = false;
  bool saw1016 = false;
  for (size_t length = 850; length < 1000; ++length) {
    WriterFixture f({std::nullopt});
    const std::string uuid(length, 'u');
    const StringRef ref(uuid);
    WrittenSpill out;
    ASSERT_EQ(out.Write(f.spill.get(), &f.info, {.canSplit = true, .uuid = &ref}), 0);
    const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
    const SpillMapEntry* extension = out.writer.GetSpillMapEntryExtn();
    SpillMapEntry withoutBloom = entry;
    withoutBloom.clear_bloom();
    const size_t size = withoutBloom.ByteSizeLong();
    saw1015 |= size == 1015;
    saw1016 |= size == 1016;
    EXPECT_EQ(extension != nullptr, size + 1000 > 2015) << size;
    EXPECT_EQ(entry.has_bloom(), extension == nullptr);
    if (extension != nullptr) {
      EXPECT_EQ(extension->bloom().size(), 1000u);
      EXPECT_EQ(extension->fid().cinum(), 1234u);
    }
    if (length == 990) {
      // Not allowed to split, it keeps the filter.
      WrittenSpill kept;
      ASSERT_EQ(kept.Write(f.spill.get(), &f.info, {.uuid = &ref}), 0);
      EXPECT_EQ(kept.writer.GetSpillMapEntryExtn(), nullptr);
      EXPECT_TRUE(kept.writer.GetSpillMapEntry()->has_bloom());
    }
  }
  EXPECT_TRUE(saw1015 && saw1016);
}

// The map entry is held against its 2016 bytes as the header region will carry it, before any
// region is handed out.
TEST(SpillWriter, RefusesWhatItCannotWriteWhole) {
  // The families and the uuid share the 2016 bytes: a uuid of 400 fits beside 60 families and one
  // of 1200 does not, while 3000 is too much even beside a single family.
  const struct {
    size_t families, uuid;
    int err;
  } cases[] = {{60, 400, 0}, {60, 1200, EOVERFLOW}, {1, 3000, EOVERFLOW}};
  for (const auto& c : cases) {
    WriterFixture f(std::vector<std::optional<uint32_t>>(c.families));
    const std::string uuid(c.uuid, 'u');
    const StringRef ref(uuid);
    WrittenSpill out;
    EXPECT_EQ(out.Write(f.spill.get(), &f.info, {.uuid = &ref}), c.err) << c.families;
    if (c.err == 0) continue;
    EXPECT_TRUE(out.regions.empty());
    SpillWriteRegion region;
    // The error stays: asking for a region after the refusal repeats it instead of handing out
    // part of a file.
    EXPECT_EQ(out.writer.GetNextWriteRegion(&region), c.err);
  }

  // A uuid that brings the entry to exactly 2016 bytes is written; one byte more is refused.
  WriterFixture one({std::nullopt});
  size_t longest = 0;
  // In this range the uuid's length prefix stays at two bytes, so each uuid byte adds one byte to
  // the entry and no size is skipped. Lengths ascend, so longest ends at the largest one accepted.
  for (size_t length = 1900; length < 2016; ++length) {
    const std::string uuid(length, 'u');
    const StringRef ref(uuid);
    WrittenSpill out;
    const int err = out.Write(one.spill.get(), &one.info, {.uuid = &ref});
    if (err == 0) {
      longest = length;
      EXPECT_LE(out.writer.GetSpillHeaderSmeSize(), 2016);
      continue;
    }
    EXPECT_EQ(err, EOVERFLOW) << length;
    EXPECT_TRUE(out.regions.empty()) << length;
  }
  const std::string uuid(longest, 'u');
  const StringRef ref(uuid);
  WrittenSpill out;
  ASSERT_EQ(out.Write(one.spill.get(), &one.info, {.uuid = &ref}), 0);
  EXPECT_EQ(out.writer.GetSpillHeaderSmeSize(), 2016);

  // A family with data that the family information or the schema does not know.
  WriterFixture f({std::nullopt, std::nullopt});
  // The causes are tried one at a time: family 2 is missing here, then there is no information at
  // all, then family 2 is known but has no time range, and last the schema lacks it. The erase has
  // to come last, so that the earlier refusals come from the family information.
  FamilyInfoBuilder partial;
  test::FillTimes(&partial, {1});
  WrittenSpill noTimes;
  EXPECT_EQ(noTimes.Write(f.spill.get(), &partial), EINVAL);
  WrittenSpill noInfo;
  EXPECT_EQ(noInfo.Write(f.spill.get(), nullptr), EINVAL);
  FamilyInfoBuilder empty;
  empty.InitWithFamilyIds(f.ids, true, false);
  empty.GetByIndex(0)->timeRange = {100, 200};
  WrittenSpill noCells;
  EXPECT_EQ(noCells.Write(f.spill.get(), &empty), EINVAL);
  f.schema.families.erase(2);
  WrittenSpill noSchema;
  EXPECT_EQ(noSchema.Write(f.spill.get(), &f.info), EINVAL);
}

// The entry as the message compiler decodes it from a description of our own.
TEST(SpillWriter, TheMapEntryDecodesWithTheMessageCompiler) {
  if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  const std::string dir = vekt::test::MakeTempDir();
  vekt::test::PutFile(dir + "/entry.proto", R"(syntax = "proto2";
message Fid { optional uint32 cid = 1; optional uint32 cinum = 2; optional uint32 uniq = 3; }
message Range { optional int64 mints = 1; optional int64 maxts = 2; }
message Entry {
  message Family { optional int32 id = 1; optional uint32 offset = 3; optional uint32 length = 4;
                   optional Range timerange = 5; }
  optional Fid fid = 1; optional bytes bloom = 2; optional uint32 bloombitsperkey = 3;
  optional uint32 ldbidxlength = 4; optional uint32 keyidxoffset = 5;
  optional uint32 keyidxlength = 6; repeated Family families = 7; optional uint32 keyidxfmtversion = 9;
  optional sfixed32 bloomoffset = 12; optional uint32 bloomlength = 13; optional bytes uuid = 14;
})");
  WriterFixture f({kLz4});
  WrittenSpill out;
  ASSERT_EQ(out.Write(f.spill.get(), &f.info, {.sortedBucket = true}), 0);
  const SpillMapEntry& entry = *out.writer.GetSpillMapEntry();
  vekt::test::PutFile(dir + "/entry.bin", out.Read(entry.keyidxoffset() + entry.keyidxlength(),
                                                   out.writer.GetSpillHeaderSmeSize()));
  const auto run = [&](const std::string& how) {
    std::string text;
    const std::string files = how == "--decode_raw" ? "" : " -I" + dir + " " + dir + "/entry.proto";
    FILE* pipe = popen(("protoc " + how + files + " < " + dir + "/entry.bin 2>&1").c_str(), "r");
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << text;
    return text;
  };
  const std::string decoded = run("--decode=Entry");
  const auto has = [&](const std::string& line) {
    EXPECT_NE(decoded.find(line), std::string::npos) << line << " in\n" << decoded;
  };
  // A sorted bucket's entry is localized, so its container is 0xFFFFFFFF.
  has("cid: 4294967295");
  has("cinum: 1234");
  has("bloombitsperkey: 7");
  has("ldbidxlength: " + std::to_string(entry.ldbidxlength()));
  has("keyidxoffset: 12\n");
  has("keyidxlength: " + std::to_string(entry.keyidxlength()));
  has("families {\n  id: 1\n  offset: 524288\n  length: 100\n  timerange {\n    mints: 100\n    "
      "maxts: 200\n  }\n}");
  has("keyidxfmtversion: 2");
  has("bloomoffset: " + std::to_string(entry.bloomoffset()));
  has("bloomlength: 1000");
  // The colon sets the filter itself apart from the fields whose names begin the same way. Its
  // bytes lie behind the entry instead.
  EXPECT_EQ(decoded.find("bloom:"), std::string::npos);
  EXPECT_EQ(decoded.find("uuid"), std::string::npos);
  // Field 12 travels as four bytes.
  char raw[32];
  // A raw four-byte field is printed as 0x and eight digits and a varint in decimal, so this text
  // proves the width.
  snprintf(raw, sizeof(raw), "12: 0x%08x", static_cast<uint32_t>(entry.bloomoffset()));
  EXPECT_NE(run("--decode_raw").find(raw), std::string::npos);
}

}  // namespace
}  // namespace vekt::fs
