// The key index against the published sorted-table library: its comparator, its data blocks, and
// its reader opening our blocks once they are wrapped in its framing.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <leveldb/comparator.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "format/spill/key_index/coding.h"
#include "format/spill/key_index/comparator.h"
#include "format/spill/key_index/table_builder.h"
#include "tests/format/spill/file_reader.h"

namespace vekt::fs {
namespace {

// Joins the first `n` chunks in order, so that tests compare content and not where the writer
// happened to split it. With `n` 0 the result is empty.
std::string Gather(const iovec* iovs, int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i)
    bytes.append(static_cast<const char*>(iovs[i].iov_base), iovs[i].iov_len);
  return bytes;
}

std::string Bytes(const FixedIOVWriter& fiov) { return Gather(fiov.vecs(), fiov.NVecsUsed()); }

// Keys of a few shapes: shared prefixes, 0xFF runs and bytes above 0x7F, so that signedness and
// successors are exercised.
std::string RandomKey(std::mt19937& random, size_t maxLength) {
  // An array of chars rather than a string literal: the zero byte is a letter like the others, and
  // sizeof counts exactly these eight with no terminator behind them.
  static constexpr char kAlphabet[] = {'a', 'b', 'c', '\0', '\x7f', '\x80', '\xfe', '\xff'};
  // Lengths run from 1 to `maxLength`, so an empty key never comes out. The block builder takes an
  // empty key only at the very start of a buffer.
  std::string key(random() % maxLength + 1, 'a');
  for (char& c : key) c = kAlphabet[random() % sizeof(kAlphabet)];
  return key;
}

// The map does two jobs. It drops repeated keys, so the loop runs until `n` distinct ones exist,
// and it iterates in std::string order, which compares bytes as unsigned. That is the strictly
// rising order the builder demands. Value lengths run from 0 to `maxValue`, so empty values occur
// too.
std::map<std::string, std::string> RandomPairs(uint32_t seed, int n, size_t maxValue) {
  std::mt19937 random(seed);
  std::map<std::string, std::string> pairs;
  while (static_cast<int>(pairs.size()) < n) {
    pairs[RandomKey(random, 24)] = std::string(random() % (maxValue + 1), 'v');
  }
  return pairs;
}

// The whole key index that the builder hands out.
struct Built {
  // The index block first, then the data blocks back to back, then an empty block of 8 bytes.
  std::string bytes;
  // Also the position in `bytes` where the data starts; the offsets in the index's handles count
  // from there.
  uint32_t indexLength;
};
Built Build(const std::map<std::string, std::string>& pairs) {
  LDBTableBuilder table(8192);
  for (const auto& [key, value] : pairs) table.Add(key, value);
  // Finish comes before the buffers and the index length are read. The length it returns covers
  // both buffers, which the check below holds it to.
  const uint32_t length = table.Finish();
  Built built{Bytes(table.IndexBuffer()) + Bytes(table.DataBuffer()), table.GetLDBIndexLength()};
  EXPECT_EQ(built.bytes.size(), length);
  return built;
}

TEST(KeyIndexCoding, Varint32IsTheMessageLibrarys) {
  std::mt19937 random(7);
  // Values on both sides of each step in encoded length: 127 is the last that fits one byte and
  // 128 the first to need two, then the same around 14, 21 and 28 bits.
  std::vector<uint32_t> values = {
      0,        1,         127, 128, 300, 16383, 16384, (1u << 21) - 1, 1u << 21, (1u << 28) - 1,
      1u << 28, UINT32_MAX};
  // The random shift spreads the values over all encoded lengths. Unshifted, about fifteen draws
  // in sixteen would be 2^28 or more and take five bytes.
  for (int i = 0; i < 1000; ++i) values.push_back(random() >> (random() % 32));
  for (const uint32_t value : values) {
    SCOPED_TRACE(value);
    std::string theirs;
    {
      // The inner scope matters: the coded stream hands back its unused buffer space when
      // destroyed, and only then does `theirs` have its final size.
      google::protobuf::io::StringOutputStream stream(&theirs);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.WriteVarint32(value);
    }
    char ours[kMaxVarint32Bytes];
    const size_t n = EncodeVarint32(ours, value) - ours;
    EXPECT_EQ(std::string(ours, n), theirs);
    uint32_t back = 0;
    EXPECT_EQ(GetVarint32Ptr(ours, ours + n, &back), ours + n);
    EXPECT_EQ(back, value);
    // Cut short, it is refused rather than read past its end.
    EXPECT_EQ(GetVarint32Ptr(ours, ours + n - 1, &back), nullptr);
  }
  // The fifth byte still has its top bit set. Five groups of seven bits already cover 32 bits, so
  // the decoder must give up there, although a sixth byte is present.
  const char tooLong[] = "\xff\xff\xff\xff\xff\x01";
  uint32_t value = 0;
  EXPECT_EQ(GetVarint32Ptr(tooLong, tooLong + 6, &value), nullptr);
  char fixed[4];
  // 258 is 1 * 256 + 2, so the low byte 02 comes first, then 01. The expected string is given its
  // length because it holds zero bytes.
  EncodeFixed32(fixed, 258);
  EXPECT_EQ(std::string(fixed, 4), std::string("\x02\x01\x00\x00", 4));
}

TEST(KeyIndexComparator, SeparatorsAndSuccessorsAreTheBytewiseComparators) {
  const leveldb::Comparator* theirs = leveldb::BytewiseComparator();
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    std::string a = RandomKey(random, 8);
    std::string b = RandomKey(random, 8);
    // Shared heads make the interesting cases common.
    if (i % 2 == 0) b = a.substr(0, random() % (a.size() + 1)) + b;
    SCOPED_TRACE(testing::PrintToString(a) + " " + testing::PrintToString(b));
    const int compared = Compare(a, b);
    // Only the signs are compared, since two correct comparators may return different magnitudes.
    EXPECT_EQ(compared < 0, theirs->Compare(a, b) < 0);
    EXPECT_EQ(compared == 0, theirs->Compare(a, b) == 0);
    // A separator is defined for a start below its limit, so the pair is put in order first; equal
    // keys have nothing between them and are skipped.
    if (a >= b) std::swap(a, b);
    if (a == b) continue;
    std::string ours = a;
    std::string expected = a;
    FindShortestSeparator(&ours, b);
    theirs->FindShortestSeparator(&expected, b);
    EXPECT_EQ(ours, expected);
    ours = expected = a;
    FindShortSuccessor(&ours);
    theirs->FindShortSuccessor(&expected);
    EXPECT_EQ(ours, expected);
  }
  // The worked cases, and the ordering of empty keys.
  const struct {
    const char* start;
    const char* limit;
    const char* separator;
  } kCases[] = {{"abcdef", "abzz", "abd"}, {"abcdef", "abd", "abcdef"}, {"ab", "abc", "ab"}};
  // In the first case the keys part after "ab", and 'c' + 1 = 'd' is still below 'z', giving
  // "abd". In the second, 'd' would equal the limit's byte, so the start stays whole. In the third
  // the start is a prefix of the limit and cannot be shortened.
  for (const auto& c : kCases) {
    std::string start = c.start;
    FindShortestSeparator(&start, c.limit);
    EXPECT_EQ(start, c.separator);
  }
  // The successor raises the first byte that is not 0xFF and drops what follows: "abc" becomes
  // "b", and ff 10 20 becomes ff 11. A key of 0xFF bytes alone has no byte to raise and stays as
  // it is.
  std::string key = "abc";
  FindShortSuccessor(&key);
  EXPECT_EQ(key, "b");
  key = "\xff\x10\x20";
  FindShortSuccessor(&key);
  EXPECT_EQ(key, "\xff\x11");
  key = "\xff\xff";
  FindShortSuccessor(&key);
  EXPECT_EQ(key, "\xff\xff");
  EXPECT_LT(Compare("ab", "abc"), 0);
  EXPECT_LT(Compare(StringRef(), "a"), 0);
  EXPECT_EQ(Compare("ab", "ab"), 0);
}

TEST(KeyIndexBlocks, TheWorkedExamples) {
  FixedIOVWriter fiov(8192);
  LDBBlockBuilder block;
  block.InitBlockBuilder(&fiov);
  block.Add("abc", "1");
  block.Add("abd", "2");
  BlockHandle handle;
  block.Finish(&handle);
  // Each entry is shared length, unshared length, value length, then the key's tail and the value.
  // "abd" shares "ab", so only "d" is stored. One restart at offset 0 and the count 1 close the
  // block: 7 + 5 + 8 = 20 bytes. The literals are split because a hex escape would swallow the
  // letters a to f and digits after it.
  EXPECT_EQ(Bytes(fiov), std::string("\x00\x03\x01"
                                     "abc1"
                                     "\x02\x01\x01"
                                     "d2"
                                     "\x00\x00\x00\x00"
                                     "\x01\x00\x00\x00",
                                     20));
  std::string encoded;
  handle.EncodeTo(&encoded);
  // Offset 0 and size 20 (0x14), each as four little-endian bytes. A handle is thus always 8
  // bytes, and the 7 bytes offered below are too few.
  EXPECT_EQ(encoded, std::string("\x00\x00\x00\x00\x14\x00\x00\x00", 8));
  BlockHandle decoded;
  EXPECT_EQ(decoded.DecodeFrom(encoded), 0);
  EXPECT_EQ(decoded.size(), 20u);
  EXPECT_EQ(decoded.DecodeFrom(StringRef(encoded.data(), 7)), EINVAL);

  // An empty table is an empty index block and the trailing empty block.
  const Built empty = Build({});
  // Each of the two blocks is 8 bytes: a restart offset of 0 and a restart count of 1, with no
  // entries before them.
  EXPECT_EQ(empty.bytes, std::string("\0\0\0\0\1\0\0\0\0\0\0\0\1\0\0\0", 16));
  EXPECT_EQ(empty.indexLength, 8u);
}

// Our block is the library's data block without the type byte and checksum behind it.
TEST(KeyIndexBlocks, OneBlockIsTheLibrarysDataBlock) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    // Nine entries stay below the ten a block needs before it may be cut, so there is exactly one
    // data block to compare.
    const auto pairs = RandomPairs(seed, 9, 100);
    const Built ours = Build(pairs);
    std::string why;
    const auto index = test::ReadKeyIndex(ours.bytes, ours.indexLength, &why);
    ASSERT_TRUE(index) << why;
    ASSERT_EQ(index->blocks.size(), 1u);
    // Takes off the index block in front and the 8-byte empty block at the end.
    const std::string block =
        ours.bytes.substr(ours.indexLength, ours.bytes.size() - ours.indexLength - 8);

    std::string theirs;
    struct StringSink : leveldb::WritableFile {
      explicit StringSink(std::string* to) : to_(to) {}
      leveldb::Status Append(const leveldb::Slice& data) override {
        to_->append(data.data(), data.size());
        return {};
      }
      leveldb::Status Close() override { return {}; }
      leveldb::Status Flush() override { return {}; }
      leveldb::Status Sync() override { return {}; }
      std::string* to_;
    } sink(&theirs);
    leveldb::Options options;
    // These options make the library's output comparable: the same restart interval as ours, raw
    // bytes, and a block size that nine values of at most 100 bytes cannot reach.
    options.block_restart_interval = 5;
    options.compression = leveldb::kNoCompression;
    options.block_size = 1 << 20;
    leveldb::TableBuilder builder(options, &sink);
    for (const auto& [key, value] : pairs) builder.Add(key, value);
    ASSERT_TRUE(builder.Finish().ok());
    // The library's first data block starts at offset 0 of its file, so a prefix is enough; what
    // follows is its own framing.
    EXPECT_EQ(theirs.substr(0, block.size()), block);
    EXPECT_EQ(theirs.at(block.size()), '\0');  // no compression
  }
}

// Blocks are cut at 8192 bytes of estimate, and never before their tenth entry.
TEST(KeyIndexBlocks, CutAtTheBlockSizeAndTenEntries) {
  // Small values reach the size limit only after many entries. Values averaging about 1000 bytes
  // often pass it before the tenth, so there the minimum count decides.
  for (const size_t maxValue : {size_t{40}, size_t{2000}}) {
    const auto pairs = RandomPairs(5, 2000, maxValue);
    const Built built = Build(pairs);
    std::string why;
    const auto index = test::ReadKeyIndex(built.bytes, built.indexLength, &why);
    ASSERT_TRUE(index) << why;
    ASSERT_GT(index->blocks.size(), 2u);
    // The last block is left out: it ends because the input does, whatever its size.
    for (size_t b = 0; b + 1 < index->blocks.size(); ++b) {
      const test::Pairs& block = index->blocks[b];
      // The estimate of a block of its first n entries.
      const auto estimate = [&](size_t n) {
        size_t bytes = 0;
        std::string last;
        for (size_t i = 0; i < n; ++i) {
          const std::string& key = block[i].first;
          size_t shared = 0;
          // Every fifth entry is a restart and stores its key whole, so nothing counts as shared.
          if (i % 5 != 0) {
            while (shared < std::min(last.size(), key.size()) && last[shared] == key[shared])
              ++shared;
          }
          char scratch[15];
          bytes +=
              EncodeVarint32(EncodeVarint32(EncodeVarint32(scratch, shared), key.size() - shared),
                             block[i].second.size()) -
              scratch;
          bytes += key.size() - shared + block[i].second.size();
          last = key;
        }
        // Adds four bytes for each restart, rounding up, and four for their count: 10 entries have
        // 2 restarts and add 12 bytes, 11 have 3 and add 16.
        return bytes + 4 * ((n + 4) / 5) + 4;
      };
      const size_t n = block.size();
      ASSERT_GE(n, 10u);
      EXPECT_GE(estimate(n), 8192u);
      // The cut must also come no later than it has to: either one entry fewer was still under the
      // limit, or the block stopped at the minimum of ten.
      EXPECT_TRUE(n == 10 || estimate(n - 1) < 8192) << "block " << b << " of " << n;
    }
  }
}

// A value written where the builder says makes the bytes that a copied one does, at chunk ends
// (where it is refused and copied instead), block cuts, restarts and long varints.
TEST(KeyIndexBlocks, AValueWrittenInPlaceIsAValueCopied) {
  for (const size_t maxValue : {size_t{40}, size_t{300}}) {
    const auto pairs = RandomPairs(9, 3000, maxValue);
    LDBTableBuilder table(8192);
    int refused = 0;
    for (const auto& [key, value] : pairs) {
      // Null means the entry was not taken, so the same key goes through Add. Otherwise the caller
      // owes exactly the announced number of bytes at the returned place.
      if (char* at = table.AddInPlace(key, value.size())) {
        memcpy(at, value.data(), value.size());
      } else {
        ++refused;
        table.Add(key, value);
      }
    }
    const uint32_t length = table.Finish();
    const Built copied = Build(pairs);
    // Proves that the fallback was exercised; without a refusal the comparison would say nothing
    // about chunk ends.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(length, copied.bytes.size());
    EXPECT_EQ(table.GetLDBIndexLength(), copied.indexLength);
    EXPECT_EQ(Bytes(table.IndexBuffer()) + Bytes(table.DataBuffer()), copied.bytes);
  }
}

// A key index in the library's framing: every block with its 5-byte trailer, the index block
// rebuilt with varint handles, an empty metaindex block and the footer.
std::string AsLibraryTable(const Built& built, const test::KeyIndex& index) {
  std::string table;
  const auto addBlock = [&table](const std::string& block) {
    // The returned pair leaves out the trailer, as the library's handles do, though the next block
    // starts behind it.
    const uint64_t offset = table.size();
    table += block;
    table += std::string(5, '\0');  // no compression, checksum unchecked
    return std::pair<uint64_t, uint64_t>(offset, block.size());
  };
  const auto varint64 = [](std::string* to, uint64_t value) {
    // Seven bits at a time, lowest first, the top bit saying that more follow: 300 becomes ac 02.
    while (value >= 0x80) {
      to->push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    to->push_back(static_cast<char>(value));
  };
  // Every entry a restart point, as the library writes its index blocks.
  const auto blockOf = [&](const test::Pairs& pairs) {
    std::string block;
    std::vector<uint32_t> restarts;
    for (const auto& [key, value] : pairs) {
      restarts.push_back(static_cast<uint32_t>(block.size()));
      char scratch[15];
      block.append(scratch, EncodeVarint32(EncodeVarint32(EncodeVarint32(scratch, 0), key.size()),
                                           value.size()) -
                                scratch);
      block += key + value;
    }
    // A block without entries still carries one restart at 0. The empty metaindex block is made
    // this way.
    if (restarts.empty()) restarts.push_back(0);
    for (const uint32_t restart : restarts) PutFixed32(&block, restart);
    PutFixed32(&block, static_cast<uint32_t>(restarts.size()));
    return block;
  };

  const std::string data = built.bytes.substr(built.indexLength);
  test::Pairs indexPairs;
  size_t at = 0;
  for (size_t b = 0; b < index.blocks.size(); ++b) {
    // The block as it stands in our file, found through our index's handle.
    std::string why;
    const auto ourIndex = test::ReadBlock(built.bytes.substr(0, built.indexLength), &why);
    const std::string& handle = ourIndex->at(b).second;
    const uint32_t offset = test::Fixed32(handle, 0);
    const uint32_t size = test::Fixed32(handle, 4);
    // The blocks must lie back to back in our data, with no gap or overlap.
    EXPECT_EQ(offset, at);
    at += size;
    // The new place differs from `offset`, because each block before it gained five bytes; hence
    // the handles are written anew.
    const auto [where, length] = addBlock(data.substr(offset, size));
    std::string libraryHandle;
    varint64(&libraryHandle, where);
    varint64(&libraryHandle, length);
    indexPairs.emplace_back(index.separators[b], libraryHandle);
  }
  const auto meta = addBlock(blockOf({}));
  const auto top = addBlock(blockOf(indexPairs));
  std::string footer;
  varint64(&footer, meta.first);
  varint64(&footer, meta.second);
  varint64(&footer, top.first);
  varint64(&footer, top.second);
  // Two varint handles take at most 40 bytes and are padded to that, so the footer is always 48
  // bytes with the magic number, whose low half goes first.
  footer.resize(40, '\0');
  const uint64_t kMagic = 0xdb4775248b80fb57ull;
  PutFixed32(&footer, static_cast<uint32_t>(kMagic));
  PutFixed32(&footer, static_cast<uint32_t>(kMagic >> 32));
  return table + footer;
}

// Reads hand out slices into `bytes_` and leave the scratch buffer unused, so this object must
// outlive the table opened on it. A read running over the end is shortened; one starting beyond it
// fails.
struct StringFile : leveldb::RandomAccessFile {
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char*) const override {
    if (offset > bytes_.size()) return leveldb::Status::IOError("past the end");
    *result = leveldb::Slice(bytes_.data() + offset, std::min(n, bytes_.size() - offset));
    return {};
  }
  std::string bytes_;
};

TEST(KeyIndexTable, TheLibraryReadsItInOrderAndSeeksEveryKeyAndSeparator) {
  for (const auto& [seed, rows, maxValue] : {std::tuple{1u, 1, 10}, std::tuple{2u, 12, 10},
                                             std::tuple{3u, 3000, 50}, std::tuple{4u, 400, 3000}}) {
    SCOPED_TRACE(seed);
    const auto pairs = RandomPairs(seed, rows, maxValue);
    const Built built = Build(pairs);
    std::string why;
    const auto index = test::ReadKeyIndex(built.bytes, built.indexLength, &why);
    ASSERT_TRUE(index) << why;
    EXPECT_EQ(index->rows, test::Pairs(pairs.begin(), pairs.end()));

    StringFile file(AsLibraryTable(built, *index));
    leveldb::Options options;
    leveldb::Table* opened = nullptr;
    ASSERT_TRUE(leveldb::Table::Open(options, &file, file.bytes_.size(), &opened).ok());
    // Open gives the caller ownership. The declaration order of file, table and iterator matters:
    // they are destroyed in reverse, each before what it reads from.
    std::unique_ptr<leveldb::Table> table(opened);
    leveldb::ReadOptions read;
    // The trailers hold zeros in place of checksums, so verifying them would fail every block.
    read.verify_checksums = false;
    std::unique_ptr<leveldb::Iterator> it(table->NewIterator(read));
    auto expected = pairs.begin();
    for (it->SeekToFirst(); it->Valid(); it->Next(), ++expected) {
      ASSERT_NE(expected, pairs.end());
      EXPECT_EQ(it->key().ToString(), expected->first);
      EXPECT_EQ(it->value().ToString(), expected->second);
    }
    // An iterator also turns invalid on an error, so the status tells a real end from a broken
    // read.
    EXPECT_TRUE(it->status().ok());
    EXPECT_EQ(expected, pairs.end());
    for (const auto& [key, value] : pairs) {
      it->Seek(key);
      ASSERT_TRUE(it->Valid());
      EXPECT_EQ(it->key().ToString(), key);
    }
    // A separator need not be a key itself. Seeking it must land on the first key not below it,
    // and the last one may lie above all keys, leaving the iterator invalid just as lower_bound
    // gives end().
    for (const std::string& separator : index->separators) {
      it->Seek(separator);
      const auto first = pairs.lower_bound(separator);
      ASSERT_EQ(it->Valid(), first != pairs.end());
      if (it->Valid()) {
        EXPECT_EQ(it->key().ToString(), first->first);
      }
    }
  }
}

TEST(KeyIndexTable, TheWriterHandsOutTheIndexThenTheDataForever) {
  const auto pairs = RandomPairs(9, 500, 100);
  LDBTableBuilder table(8192);
  for (const auto& [key, value] : pairs) table.Add(key, value);
  const uint32_t length = table.Finish();
  LDBTableWriter writer;
  BlockHandle handle;
  // The start offset is not zero, so that the regions and the handle show whether they count from
  // it.
  writer.Init(&table, nullptr, 0x400C, &handle);
  SpillWriteRegion index;
  writer.GetNextWriteRegion(&index);
  EXPECT_STREQ(writer.GetState(), "StateGetIndexBlock");
  EXPECT_EQ(index.offset, 0x400Cu);
  EXPECT_EQ(index.len, table.GetLDBIndexLength());
  EXPECT_EQ(handle.offset(), 0x400Cu);
  EXPECT_EQ(handle.size(), index.len);
  EXPECT_TRUE(index.markCompressFailed && !index.canCompress && !index.writeDone);
  // The second call must give the same data region again, still marked as the last, and not move
  // on.
  for (int call = 0; call < 2; ++call) {
    SpillWriteRegion data;
    writer.GetNextWriteRegion(&data);
    EXPECT_STREQ(writer.GetState(), "StateGetDataBlock");
    EXPECT_EQ(data.offset, 0x400Cu + index.len);
    EXPECT_EQ(index.len + data.len, length);
    EXPECT_TRUE(data.writeDone && data.markCompressFailed);
    EXPECT_EQ(Gather(data.iovs, data.numIov).size(), data.len);
  }
}

TEST(KeyIndexBlocksDeath, OrderAndStateAreTheCallersContract) {
  FixedIOVWriter fiov(8192);
  const auto addTwice = [&](const char* first, const char* second) {
    LDBBlockBuilder block;
    block.InitBlockBuilder(&fiov);
    block.Add(first, "v");
    block.Add(second, "v");
    // The handle is optional; null means that the caller does not want the block's place.
    block.Finish(nullptr);
  };
  // The text that a breach stops with is the one operators know.
  const char* const breach =
      R"(\(fiov_->CurrentOffset\(\) == 0\) \|\| Compare\(key, last_key_piece\) > 0)";
  // A death test runs its statement in a child process, so the failed calls leave `fiov` as it was
  // here. Only the two calls outside the macro write to it.
  EXPECT_DEATH(addTwice("b", "a"), breach);
  EXPECT_DEATH(addTwice("b", "b"), breach);
  // Past a first word in common, bytes compare unsigned, and a key's own prefix comes first.
  EXPECT_DEATH(addTwice("abcdefghij\x80", "abcdefghij\x7f"), breach);
  EXPECT_DEATH(addTwice("abcdefghijk", "abcdefghij"), breach);
  addTwice("abcdefghij\x7f", "abcdefghij\x80");
  addTwice("abcdefgh", "abcdefghi");
  // Only the first key ever written into a buffer may be empty.
  FixedIOVWriter behindHeader(512);
  // Four bytes already in the buffer move its offset off 0, so the exemption for a first key no
  // longer applies, and an empty key is not greater than an empty last key.
  behindHeader.CopyIn("head", 4);
  EXPECT_DEATH(
      {
        LDBBlockBuilder block;
        block.InitBlockBuilder(&behindHeader);
        block.Add("", "v");
      },
      "CurrentOffset");
  EXPECT_DEATH(
      {
        LDBTableBuilder table(8192);
        table.Finish();
        table.Finish();
      },
      "finished_");
}

}  // namespace
}  // namespace vekt::fs
