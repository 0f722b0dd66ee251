/*
 * Tests the stored form of documents: exact bytes, the limits of each width, random trees, damaged
 * input, nesting, callbacks, compression and the split into families. The usual path builds a tree
 * in an Arena, serializes it, parses the bytes eagerly or lazily, and compares trees, text and
 * bytes. A lazy parse leaves the body undecoded, so damage there shows up later, when something
 * needs the contents. Serializing also caches sizes in the tree, and several tests depend on that
 * state.
 */
#include <functional>
#include <random>

#include "format/document/family_split.h"
#include "format/document/record_layout.h"
#include "format/document/row_col_compressor.h"
#include "format/document/row_index.h"
#include "format/rowcol/encoder.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

TEST(DocumentCodec, StoredBytesAreExact) {
  constexpr uint64_t kRow = 1ull << 40;
  // The header of a root with a row time: a flag byte, then the time in six little-endian bytes,
  // here 1 << 40, then a zero. A uniquifier adds its own flag and byte, as 03 and 05 show for
  // {kRow, 5}.
  const std::string row = "01 0 0 0 0 0 1 00 ";
  const int8_t unscaled[15] = {1};
  DecimalValue small{2, 38, 1, unscaled};
  // Its value takes 26 bytes: a lead byte, four for the length 15, two for 300, four for 65536,
  // and the 15 unscaled bytes. 26 is too much for the four bits beside the key length, so the size
  // byte is C1 and 1A follows.
  DecimalValue large{65536, 300, 15, unscaled};
  const uint8_t uniq[] = {10, 11, 12, 13};
  using Node = DocKeyValue&;
  using Value = DocValue&;
  // Each is the one child of a root: an element if it has no key, and null unless it says
  // otherwise.
  const struct {
    const char* key;
    TimeAndUniq rowTs;
    std::function<void(Node, Value)> fill;
    std::string bytes;
  } kCases[] = {
      {"a",
       {},
       [](Node n, Value v) { v.SetInt32(5), n.SetCreateTimeValid(); },
       "0 0 06 01 01 00 61 05 0 0 0"},
      {"ok", {}, [](Node, Value v) { v.SetBool(true); }, "0 0 02 82 00 00 6F 6B"},
      {"d", {}, [](Node, Value v) { v.SetDate(20000); }, "0 0 0B 21 00 00 64 20 4E"},
      {"d", {}, [](Node, Value v) { v.SetDate(-1); }, "0 0 0B 81 0 0 64 FF FF FF FF FF FF FF FF"},
      {"a",
       {kRow, 5},
       [](Node n, Value) { n.setOrderOfField(300); },
       "03 0 0 0 0 0 1 05 00 01 01 00 FD 2C 01 61"},
      {"a", {}, [](Node n, Value) { n.SetDeleteTimeValid(); }, "08 0 01 01 10 00 61"},
      {"a", {}, [&](Node, Value v) { v.SetDecimal(&small); }, "0 0 0A 41 0 0 61 15 26 02 01"},
      {"a",
       {},
       [&](Node, Value v) { v.SetDecimal(&large); },
       "0 0 0A C1 1A 0 0 61 FE 0F 0 0 0 2C 01 0 0 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
      {"a",
       {kRow},
       [](Node n, Value) { n.SetCreateTime({kRow}), n.SetUpdateTime({kRow}); },
       row + "01 01 05 00 61"},
      {"a",
       {kRow},
       [](Node n, Value) {
         // Times are stored as their distance from the row time: 300 becomes 2C 01, and the
         // uniquifier 70000 takes four bytes. The delete time of the next case, 100 before the row
         // time, becomes the magnitude 64, with its sign kept in the descriptor.
         n.SetCreateTime({kRow + 300, 70000});
       },
       row + "01 01 02 1A 00 2C 01 70 11 01 00 00 61"},
      {"a",
       {kRow},
       [](Node n, Value v) { v.SetInt8(7), n.SetDeleteTime({kRow - 100}); },
       row + "04 01 20 00 1C 64 00 61 07"},
      {nullptr,
       {},
       [](Node n, Value v) {
         v.SetUtf8(n.GetArena(), StringRef("hi")),
             n.GetArrayIndexDescriptor()->SetAssocIndexWithAbsIndex(0);
       },
       "0 0 03 02 00 01 00 68 69"},
      {nullptr,
       {kRow},
       [](Node n, Value) { n.GetArrayIndexDescriptor()->SetAssocIndexWithAbsIndex(3); },
       row + "01 00 00 09 0 0 0 0 0 0 03"},
      {nullptr,
       {},
       [](Node n, Value v) { v.SetInt32(1), n.GetArrayIndexDescriptor()->SetAbsIndex(7); },
       "0 0 06 04 00 00 07 0 0 0 01 0 0 0"},
      {nullptr,
       {},
       [&](Node n, Value) { n.GetArrayIndexDescriptor()->SetAssocIndex({}, uniq); },
       "0 0 01 00 00 C1 01 04 0A 0B 0C 0D"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    Arena arena;
    Document doc(&arena, true, c.key == nullptr);
    DocKeyValue node(&arena, doc.IsArray());
    DocValue value;
    value.SetNull();
    node.SetKeyValue(c.key, StringRef(c.key).size(), &value);
    // The node was given a pointer to value, so what fill changes now still reaches the node. Both
    // must outlive the use of doc.
    c.fill(node, value);
    doc.SetRowTs(c.rowTs);
    doc.AppendElement(&node, false);
    const std::string bytes = Hex(c.bytes + " 00");
    EXPECT_EQ(Serialize(&doc, true), bytes);

    Document read(&arena, true, doc.IsArray());
    ByteReader in(bytes.data(), bytes.size());
    ASSERT_EQ(read.ParseFromRowCol(&in, nullptr, 0, true), 0);
    EXPECT_TRUE(read.StronglyEquals(&doc));
    EXPECT_EQ(Text(&read, true), Text(&doc, true));
    EXPECT_EQ(Serialize(&read, true), bytes);
  }
}

TEST(DocumentCodec, SizesAndTimesChangeFormAtTheirBounds) {
  // One byte holds both sizes, the value's in the high valueBits and the key's in the rest. The
  // top four numbers of a part are marks for one, two, three or four more bytes, so four bits hold
  // up to 11 and eight up to 251. For 12 and 256 the byte is DC: C puts the key size in one byte,
  // 0C, and D the value size in two, 00 01. A one-bit part has no marks.
  const struct {
    int valueBits;
    uint32_t key, value;
    const char* bytes;
  } kSizes[] = {{4, 11, 11, "BB"},    {4, 12, 256, "DC 0C 00 01"}, {8, 0, 251, "FB"},
                {8, 0, 252, "FC FC"}, {8, 0, 300, "FD 2C 01"},     {8, 0, 70000, "FF 70 11 01 00"},
                {1, 123, 1, "FB"},    {1, 124, 0, "7C 7C"},        {8, 0, 70000, "FE 70 11 01"}};
  for (const auto& c : kSizes) {
    const KeyValueSizeDescriptor sizes(c.valueBits);
    const std::string bytes = Hex(c.bytes);
    std::string written;
    ByteWriter out(AppendToString, &written);
    sizes.Serialize(c.key, c.value, &out);
    EXPECT_EQ(written == bytes, bytes[0] != '\xFE') << c.bytes;  // Only readers know three bytes.
    ByteReader in(bytes.data(), bytes.size());
    std::pair<uint32_t, uint32_t> read;
    EXPECT_EQ(sizes.Deserialize(&read.first, &read.second, &in), 0);
    EXPECT_EQ(read, std::pair(c.key, c.value));
  }
  // Distances that fit in 8, 16 or 32 bits get the codes 1, 2 and 3. Negative ones get 8 minus
  // that, so -255 gives 7 and -65536 gives 5. A distance of 1 << 32 in either direction no longer
  // fits and gets 4.
  const std::pair<int64_t, uint32_t> kCodes[] = {
      {255, 1},       {256, 2},  {65535, 2}, {65536, 3},  {UINT32_MAX, 3},
      {1ll << 32, 4}, {-255, 7}, {-256, 6},  {-65536, 5}, {-(1ll << 32), 4}};
  for (const auto& [difference, code] : kCodes) {
    EXPECT_EQ(RelativeTime::Code({(1ull << 40) + difference}, {1ull << 40}), code) << difference;
  }
}

// Builds the same random tree again for the same seed. Make fills a document with nodes, and Value
// calls back into Make, one level deeper, when it draws a container type. The tree lives in the
// caller's arena, which must outlive it.
class RandomTree {
 public:
  RandomTree(Arena* arena, int seed) : arena_(arena), random_(seed) {}

  Document* Make(int depth, bool isArray = false) {
    Document* doc = Document::Alloc(arena_, depth == 0, isArray);
    if (depth == 0) doc->SetRowTs(Time());
    // Depths 0 to 2 get 0 to 8 children. At depth 3 the draw is modulo 1, so n is 0 and the
    // recursion ends in an empty container.
    for (uint32_t i = 0, n = random_() % (depth < 3 ? 9 : 1); i < n; ++i) {
      DocKeyValue* node = DocKeyValue::Alloc(arena_, isArray);
      StringRef key;
      key.CopyMem(std::string(Length(), 'k') + std::to_string(i), arena_);
      node->SetKeyValue(key.data(), key.size(), Value(depth));
      // With an odd n each element gets an associative index, with an even n none does, so one
      // array does not mix the two kinds.
      if (isArray && n % 2) node->GetArrayIndexDescriptor()->SetAssocIndexWithAbsIndex(i);
      node->SetUpdateTime(Time());
      if (random_() % 2) node->SetCreateTime(Time());
      if (random_() % 2) node->SetDeleteTime(Time());
      doc->AppendElement(node, true);
    }
    return doc;
  }

 private:
  uint64_t AnyWidth() { return random_() >> random_() % 64; }
  // Mostly 0 to 13, around the limit of 11 for a four-bit size, and one time in eight up to 299,
  // beyond the 251 that a whole byte holds.
  uint32_t Length() { return random_() % 8 == 0 ? random_() % 300 : random_() % 14; }
  // The offset has up to 36 bits, so the distance between two times can take either sign and can
  // be too large for 32 bits.
  TimeAndUniq Time() {
    return {(1ull << 40) + (AnyWidth() >> 28), static_cast<uint32_t>(AnyWidth())};
  }

  DocValue* Value(int depth) {
    static const std::string kText(301, '\xA5');
    DocValue* value = Long(arena_, AnyWidth());
    const auto type = static_cast<FIELDTYPE>(1 + random_() % 17);
    if (type == FIELD_TYPE_BOOL) value->SetBool(random_() % 2);
    if (type == FIELD_TYPE_UTF8 || type == FIELD_TYPE_BINARY)
      value->SetUtf8(arena_, StringRef(kText.data(), Length()));
    if (type == FIELD_TYPE_DECIMAL) {
      // Length() + 1 avoids an empty unscaled part, which the reader refuses, and its maximum of
      // 300 stays within the 301 bytes of kText.
      value->SetDecimal(NewInArena<DecimalValue>(
          arena_, DecimalValue{static_cast<uint32_t>(AnyWidth()), Length(), Length() + 1,
                               reinterpret_cast<const int8_t*>(kText.data())}));
    }
    if (type >= FIELD_TYPE_DOCUMENT) value->SetContainer(Make(depth + 1, type == FIELD_TYPE_ARRAY));
    // Set last, over the type that a setter chose: SetUtf8 also serves binary, and the random
    // integer serves the remaining scalar types.
    value->type = type;
    return value;
  }

  Arena* arena_;
  std::mt19937_64 random_;
};

TEST(DocumentCodec, RandomTreesRoundTrip) {
  for (int seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    Arena arena;
    Document* doc = RandomTree(&arena, seed).Make(0);
    for (const bool fullTimes : {false, true}) {
      const std::string bytes = Serialize(doc, fullTimes);
      Document* lazy = Parse(&arena, bytes, false)->CopyToArena(&arena);
      // Matches even when bytes holds full times, which this call does not ask for, because an
      // undecoded body is passed on as stored. The check below has to come before the loop, whose
      // comparisons need the contents.
      EXPECT_EQ(Serialize(lazy), bytes);
      EXPECT_FALSE(lazy->IsFullyDecoded());
      for (Document* read : {Parse(&arena, bytes)->CopyToArena(&arena), lazy}) {
        ASSERT_TRUE(read->StronglyEquals(doc));
        EXPECT_EQ(Text(read, fullTimes), Text(doc, fullTimes));
        EXPECT_EQ(Serialize(read, fullTimes), bytes);
      }
    }
  }
}

TEST(DocumentCodec, DamageGivesAnErrorOrAUsableTree) {
  for (int seed = 0; seed < 12; ++seed) {
    Arena source;
    const std::string plain = Serialize(RandomTree(&source, seed).Make(0), true);
    const std::string good(Document::CompressSerializedDoc(plain, true, seed % 6, &source).view());
    ForEachDamaged(good.substr(0, 700), [&](const std::vector<char>& bytes) {
      Arena arena;
      Document* doc = Document::Alloc(&arena, true, false);
      ByteReader in(bytes.data(), bytes.size());
      const int err = doc->ParseFromRowCol(&in, nullptr, 0, true);
      // A changed length must be refused. Damage that keeps the length may leave a valid document,
      // so success is allowed there, and also where the document was longer than the 700 bytes
      // used.
      ASSERT_TRUE(err != 0 || bytes.size() == good.size() || good.size() > 700);
      // Even after an error, the tree read so far must be sound enough to copy and compare.
      ASSERT_TRUE(doc->CopyToArena(&arena)->Equals(doc));
      ASSERT_LT(arena.MemoryUsage(), 1u << 20);
    });
  }
}

TEST(DocumentCodec, StoredLengthsAreCheckedBeforeUse) {
  const struct {
    bool isArray;
    const char* bytes;
  } kCases[] = {
      {false, "0B 91 00 00 64 1 2 3 4 5 6 7 8 9"},                  // A date of 9 bytes.
      {false, "0C 91 00 00 64 1 2 3 4 5 6 7 8 9"},                  // A time of 9 bytes.
      {true, "01 00 00 C1 01 05 0A 0B 0C 0D 0E"},                   // 5 uniquifier bytes.
      {false, "0A 31 0 0 61 05 26 02"},                             // A decimal of no bytes.
      {false, "0A 41 0 0 61 F5 FF FF FF 7F 26 02 01"},              // One of 2 GiB.
      {false, "0A F1 FF FF FF 7F 0 0 61 F5 FF FF FF 7F 26 02 01"},  // The same, claimed twice.
      {false, "03 F1 FF FF FF 7F 0 0 61 1"},                        // A string of 2 GiB.
      {false, "06 01 01 00 61 05 0 0"},                             // A cut integer.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = Hex(std::string("0 0 ") + c.bytes + " 0");
    const Quiet quiet;
    Arena arena;
    Document eager(&arena, true, c.isArray);
    ByteReader in(bytes.data(), bytes.size());
    EXPECT_EQ(eager.ParseFromRowCol(&in, nullptr, 0, true), EINVAL);
    EXPECT_LT(arena.MemoryUsage(), 1u << 16);

    // A lazy read passes the body on as it is, unless it has to look inside.
    Document lazy(&arena, true, c.isArray);
    in = ByteReader(bytes.data(), bytes.size());
    ASSERT_EQ(lazy.ParseFromRowCol(&in, nullptr, 0, false), 0);
    EXPECT_EQ(Serialize(&lazy), bytes);
    std::string written;
    ByteWriter out(AppendToString, &written);
    // An index describes the nodes, so asking for one makes the write decode the body, and the bad
    // length that the lazy read let through surfaces.
    RowIndexInfo index;
    EXPECT_EQ(lazy.RowColSerialize(&out, false, &index), EINVAL);
  }
}

TEST(DocumentCodec, NestingIsBoundedOnBothSides) {
  const Quiet quiet;
  Arena arena;
  // Grows to kMaxDocumentDepth + 1 names: that many containers below the root as the limit allows,
  // with the number in the innermost.
  std::string path = "a";
  for (uint32_t i = 0; i < kMaxDocumentDepth; ++i) path += ".a";
  Document deepest(&arena, true, false);
  deepest.setInt64(path, 1);
  EXPECT_TRUE(deepest.Equals(Parse(&arena, Serialize(&deepest))));
  const std::string deeper = path + ".a";
  deepest.setInt64(deeper, 1);
  ByteWriter counter;
  EXPECT_EQ(deepest.RowColSerialize(&counter, false, nullptr), EINVAL);

  std::string bytes = Hex("0 0");
  // Each five bytes open another document under the key a, and the 100001 zero bytes close them
  // and the root. Depth is thus the one thing wrong, and the reader must stop at its limit, not
  // recurse 100000 times.
  for (int i = 0; i < 100000; ++i) bytes += {16, 1, 0, 0, 'a'};
  EXPECT_EQ(Parse(&arena, bytes + std::string(100001, '\0')), nullptr);
}

TEST(DocumentCodec, AStaleSizeFailsTheWriteWithoutOverrun) {
  Arena arena;
  Document doc(&arena, true, false);
  doc.set("m.a", "x");
  const size_t size = Serialize(&doc).size();
  // Changing the inner document directly leaves the size cached in the root as it was, while the
  // text grows by five bytes. The write must notice this and stay within the old size. Once the
  // cached size is dropped, the same tree can be written.
  doc.getValue("m")->GetDocument()->set("a", "longer");
  std::string bytes;
  ByteWriter out(AppendToString, &bytes);
  EXPECT_EQ(doc.RowColSerialize(&out, false, nullptr), EINVAL);
  EXPECT_LE(bytes.size(), size);
  doc.InvalidateCachedSize();
  EXPECT_TRUE(doc.Equals(Parse(&arena, Serialize(&doc))));
}

// A time relative to the row time cannot be read where there is none to count from: the write
// would refuse what the read took.
TEST(DocumentCodec, ARelativeTimeNeedsARowTime) {
  // An array whose one element has an associative index four after the row time.
  const std::string bytes = Hex("60 0 11 0 0 0 01 0 0 03 04 0 0 0");
  const TimeAndUniq rowTs = {1ull << 40, 0};
  Arena arena;
  const Quiet quiet;
  EXPECT_EQ(Parse(&arena, bytes), nullptr);
  // The lazy read accepts the same bytes, because it does not look at the index until
  // EnsureFullyDecoded, which then fails like the eager read.
  Document* lazy = Parse(&arena, bytes, false);
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy->EnsureFullyDecoded(), EINVAL);
  Document* doc = Parse(&arena, bytes, true, &rowTs);
  ASSERT_NE(doc, nullptr);
  Document* again = Parse(&arena, Serialize(doc), true, &rowTs);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Equals(doc));
}

TEST(DocumentCodec, CallbacksSeeEachNodeAndCanStopTheRead) {
  const std::string bytes = Hex("0 0 01 01 0 0 61 01 01 0 1 62 0");
  std::string seen;
  JsonParserCallbacks watch{.ctx = &seen};
  // The last argument is the byte offset of the node: a follows the two header bytes at 2 and
  // takes five bytes, so b begins at 7. The error returned for b stops the read and becomes its
  // result.
  watch.KvStartNode = [](void* to, DocKeyValue* node, int32_t at) {
    *static_cast<std::string*>(to) += std::string(node->key().view()) + std::to_string(at);
    return node->key() == "b" ? EPERM : 0;
  };
  watch.DocEndNode = [](void* to, Document*) { *static_cast<std::string*>(to) += "."; };
  std::vector<JsonParserCallbacks*> sets(7, &watch);
  Arena arena;
  Document* doc = nullptr;
  for (const auto& [count, err] : {std::pair(1, EPERM), std::pair(7, EINVAL)}) {
    EXPECT_EQ(RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes.data(), bytes.size(), true,
                                                     nullptr, sets.data(), count, &doc),
              err);
  }
  // The trace of the first call alone: the end callback ran although the read was stopped, and the
  // call with seven sets was refused before reaching one.
  EXPECT_EQ(seen, "a2b7.");
}

// Through the encoder and the decoders that a table service uses, large documents included.
TEST(RowColDocuments, EncoderAndHeaderReadersAgreeWithTheWriter) {
  Arena arena;
  Document doc(&arena, true, false);
  const std::string filler(100, 'f');
  for (int i = 0; i < 2000; ++i) {
    StringRef path;
    path.CopyMem(StringPrintf("m%d.k%04d", i / 500, i), &arena);
    doc.set(path, StringRef(filler));
  }
  doc.setDelete("gone");
  doc.SetRowTs({1ull << 40, 9});
  doc.SetCreateTime({(1ull << 40) - 5});
  // Read back, so that the times are real ones rather than marks, which the header reader could
  // not tell from the row time.
  Document* read = Parse(&arena, Serialize(&doc, true));
  RowIndexInfo written;
  const std::string bytes = Serialize(read, true, &written);
  ASSERT_GE(written.rowIdx_.size(), 2u);

  std::string encoded;
  RowColEncoder encoder;
  encoder.Init(AppendToString, &encoded, 0, false, true, true, &arena);
  // No document has been set yet, so this must fail. The cast picks the overload for a row index
  // over the one for families.
  EXPECT_EQ(encoder.SerializeJsonDoc(static_cast<RowIndexInfo*>(nullptr)), EINVAL);
  encoder.SetJsonDoc(read);
  EXPECT_EQ(encoder.JsonDocGetSerializedSize(), static_cast<int>(bytes.size()));
  RowIndexInfo index;
  ASSERT_EQ(encoder.SerializeJsonDoc(&index), 0);
  EXPECT_EQ(encoded, bytes);
  ASSERT_EQ(index.rowIdxKeys_, written.rowIdxKeys_);
  for (size_t i = 0; i < index.rowIdx_.size(); ++i) {
    EXPECT_EQ(index.rowIdx_[i]->SerializeAsString(), written.rowIdx_[i]->SerializeAsString());
  }

  for (const size_t cut : {bytes.size(), size_t{3}, size_t{0}}) {
    RowIndexHeader header;
    ASSERT_EQ(RowColDecoder::DecodeRowIndexHeader(bytes.data(), cut, &header), 0);
    if (cut == bytes.size()) {
      EXPECT_EQ(header.SerializeAsString(), written.rowIdxHeader.SerializeAsString());
    } else {
      EXPECT_EQ(header.baserowtime().time(), 0u);  // What is cut off reads as zero.
    }
  }
  EXPECT_TRUE(written.rowIdxHeader.rootinfo().hasdeletes());
  Document* fromHeader = nullptr;
  RowColDecoder::DecodeJsonDocFromRowIndexHeader(&arena, written.rowIdxHeader, &fromHeader);
  EXPECT_TRUE(fromHeader->IsParsedFromRowIndexHeader() && fromHeader->NumChild() == 0);
  EXPECT_EQ(*fromHeader->GetRowTs(), *read->GetRowTs());
  EXPECT_EQ(TimesText(*fromHeader), TimesText(*read));
  EXPECT_TRUE(fromHeader->HasDeletes());

  // By family, through the encoder: here one family takes all but the default's own.
  Document* parsed = Parse(&arena, bytes);
  Serialize(parsed);  // Sorted, and with a cached size that the split must forget.
  SerFamInfo** families =
      getPerFamilySerBuffers(&arena, parsed, {{0, ""}, {1, "m1"}}, {0, 1}, nullptr);
  ASSERT_NE(families, nullptr);
  std::string byFamily;
  encoder.Init(AppendToString, &byFamily, 0, false, true, false, &arena);
  encoder.SetJsonDoc(parsed);
  ASSERT_EQ(encoder.SerializeJsonDoc(families, 2), 0);
  EXPECT_EQ(byFamily, std::string(families[0]->serBuf, families[0]->serBufSize));
  // The split takes members out of the document it is given, so afterwards parsed no longer stands
  // for the whole document.
  EXPECT_EQ(parsed->getValue("m1"), nullptr);
}

TEST(DocumentCompression, RoundTripsAtEveryBoundary) {
  std::mt19937 random(1);
  for (const uint32_t type : {0, 1, 2, 3, 31}) {
    // The two header bytes are not part of the 8192-byte chunks, so 8194 fills one chunk exactly,
    // 8195 puts one byte in a second, and 8294 puts 100 there. Documents under 32 bytes stay
    // plain.
    for (const size_t size : {31, 32, 8193, 8194, 8195, 8294, 16 * 8192 + 3, 40 * 8192}) {
      SCOPED_TRACE(StringPrintf("type %u size %zu", type, size));
      std::string plain = Hex("0 0") + std::string(size - 2, 'x');
      for (size_t i = 9000; i < std::min<size_t>(size, 30000); ++i) plain[i] = random();
      Arena arena;
      const StringRef packed = Document::CompressSerializedDoc(plain, false, type, &arena);
      EXPECT_EQ(Document::CompressSerializedDoc(packed, false, type, &arena).data(), packed.data());
      bool compressed = false;
      uint32_t used = 0;
      ASSERT_EQ(Document::ComputeSizePostUncompression(packed, &compressed, &used), 0);
      EXPECT_EQ(used, size);
      EXPECT_EQ(compressed, size >= 32 && type != 31);
      if (type == 2 && size == 8294) {
        // 02 00 counts the chunks, and 64 00 is the size of the last: 8294 - 2 - 8192 = 100.
        EXPECT_EQ(packed.view().substr(0, 8), Hex("10 00 5A 21 02 00 64 00"));
        EXPECT_LT(packed.size(), 500u);
      }
      std::string out(RowColCompressor::ComputeBufSizeForDecompression(size), '\0');
      EXPECT_EQ(Document::DecompressSerializedDoc(packed, out.data(), size - 1, &used), EINVAL);
      ASSERT_EQ(Document::DecompressSerializedDoc(packed, out.data(), out.size(), &used), 0);
      EXPECT_TRUE(out.substr(0, used) == plain);
    }
  }
  for (const char* body :
       {"5B 01 0 0 0 0", "5A 41 0 0 0 0", "5A 20 0 0 0 0", "5A 21 0 0 01 20", "5A 21 1 0 5 0 0 0",
        "5A 21 1 0 5 0 6 0 1 1 1 1 1 1", "5A 21 1 0 5 0 2 0 10 41", "5A 21 2 0 5 0 1"}) {
    Arena arena;
    const std::string doc = Hex(std::string("10 00 ") + body);
    EXPECT_EQ(Parse(&arena, doc), nullptr) << body;
    std::string out(1 << 16, '\0');
    uint32_t used = 0;
    EXPECT_EQ(Document::DecompressSerializedDoc(doc, out.data(), out.size(), &used), EINVAL)
        << body;
  }
  // Every chunk present, but none could yield the 56 KiB it claims: refused before the room for
  // all of them is taken.
  std::string bomb = Hex("10 00 5A 17 FF FF 00 E0");
  for (int i = 0; i < 65535; ++i) bomb += Hex("01 00");
  bomb += std::string(65535, '\x01');
  const Quiet quiet;
  Arena arena;
  EXPECT_EQ(Parse(&arena, bomb), nullptr);
  EXPECT_LT(arena.MemoryUsage(), 1u << 20);
  bool compressed = false;
  uint32_t size = 0;
  EXPECT_EQ(Document::ComputeSizePostUncompression(bomb, &compressed, &size), EINVAL);

  // Each chunk could yield what it claims but does not: the 3.7 GB are never reserved.
  std::string damaged = Hex("10 00 5A 17 FF FF 00 E0");
  // 38 00 gives each chunk 56 packed bytes for its claimed 56 KiB, a ratio of 1024. That is
  // plausible, unlike the single byte above, so the failure has to come from unpacking.
  for (int i = 0; i < 65535; ++i) damaged += Hex("38 00");
  damaged += std::string(65535 * 56, '\x01');
  Arena other;
  EXPECT_EQ(Parse(&other, damaged), nullptr);
  EXPECT_LT(other.MemoryUsage(), 2 * damaged.size());
}

TEST(FamilySplit, PutsEveryMemberInOneBuffer) {
  Arena arena;
  Document built(&arena, true, false);
  for (const char* path : {"a", "b.k", "c.p", "c.q", "x"}) built.setInt64(path, 1);
  Document* doc = Parse(&arena, Serialize(&built));
  Serialize(doc);  // Sorted, and with a cached size.
  // Family 0, with the empty path, keeps what the other families do not take, here c.q and x.
  const IdToJsonPath paths = {{0, ""}, {1, "c.p"}, {2, "b"}, {3, "a"}, {4, "x.y"}, {5, "none"}};
  SerFamInfo** families = getPerFamilySerBuffers(&arena, doc, paths, {0, 1, 2, 3, 4, 5}, nullptr);
  ASSERT_NE(families, nullptr);
  const auto bytes = [&](int i) { return StringRef(families[i]->serBuf, families[i]->serBufSize); };
  EXPECT_EQ(Text(Parse(&arena, bytes(0))), "{c:{q:1},x:1}");
  // The value is stored under the key v, without the path it was taken from.
  EXPECT_EQ(Text(Parse(&arena, bytes(1))), "{v:1}");
  EXPECT_EQ(Text(Parse(&arena, bytes(2))), "{v:{k:1}}");
  EXPECT_EQ(bytes(3).view(), Hex("00 15 07 01 05 00 76 1 0 0 0 0 0 0 0 00"));
  // x is a number in this document, so nothing can exist at x.y: family 4 gets a document without
  // members and the action DeleteCF. The document has no member called none, so family 5 gets no
  // buffer and no action.
  EXPECT_EQ(bytes(4).view(), Hex("00 14 00"));
  EXPECT_EQ(families[4]->action, SerAction::DeleteCF);
  EXPECT_EQ(families[5]->action, SerAction::NoAction);
  EXPECT_EQ(families[5]->serBuf, nullptr);
  EXPECT_EQ(getPerFamilySerBuffers(&arena, doc, {{1, "c..q"}}, {1}, nullptr), nullptr);
}

}  // namespace
}  // namespace vekt::fs
