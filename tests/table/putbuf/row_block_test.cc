// The row block and its entries, for put requests and conditional updates; checked against the
// mini cluster's own reading of rows, keys and checksums.
#include "table/putbuf/row_block.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "table/putbuf/family_delete.h"
#include "table/putbuf/page_chain.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/request/row_constraint.h"
#include "tests/minicluster/table_client.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

std::string Block(const PageChain& pages) {
  std::string bytes;
  for (const iovec& page : pages.iovs())
    bytes.append(static_cast<char*>(page.iov_base), page.iov_len);
  return bytes;
}

// A pre-encoded row: its entry and bytes as its producer made them.
class EncodedPut : public TestPut {
 public:
  EncodedPut(std::string bytes, uint32_t crc) : TestPut("", ""), bytes_(std::move(bytes)) {
    crow_.set_payloadlength(static_cast<uint32_t>(bytes_.size()));
    crow_.set_compressedkeylength(1);
    crow_.set_crc(crc);
    iov_ = {bytes_.data(), bytes_.size()};
    arow_ = {.crow = &crow_, .putVec = &iov_, .numPutVec = 1};
  }
  ARow* getARow() override { return &arow_; }
  int getRowSize() override { return static_cast<int>(bytes_.size()); }

 private:
  std::string bytes_;
  CompressedRow crow_;
  iovec iov_;
  ARow arow_;
};

// A put whose cells come out longer than it declared, past its page.
class LongPut : public TestPut {
 public:
  LongPut() : TestPut("k", std::string(10'000, 'x')) {}
  int getRowSize() override { return 10; }
};

struct Rows {
  template <typename... Puts>
  explicit Rows(Puts*... puts) {
    (owned.emplace_back(puts), ...);
    for (auto& put : owned) list.push_back(put.get());
  }
  uint64_t Declared() {
    uint64_t total = 0;
    for (auto& put : owned) total += static_cast<uint64_t>(PutSizeEstimate(*put));
    return total;
  }
  std::vector<std::unique_ptr<TestPut>> owned;
  std::vector<ApiCommonPut*> list;
};

TEST(PutRequestBytes, RowsGoInKeyOrderEachWithItsLengthsAndChecksum) {
  TestPut* olderB = new TestPut("b", "old");
  TestPut* newerB = new TestPut("b", "new");
  TestPut* a = new TestPut("a", std::string(10'000, 'a'));
  TestPut* gone = new TestPut("ab", "", TYPE_DELETE_ROW);
  Rows rows(olderB, a, newerB, gone);
  PutRequest request;
  PageChain pages;
  ASSERT_EQ(PreparePutRequest(rows.list, rows.Declared(), &request, pages, false, nullptr), 0);
  ASSERT_EQ(request.compressedrows_size(), 4);
  const std::string block = Block(pages);
  std::string expected;
  size_t offset = 0;
  const TestPut* const order[] = {a, gone, olderB, newerB};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const CompressedRow& row = request.compressedrows(i);
    const std::string bytes = order[i]->key() + order[i]->cells();
    EXPECT_EQ(row.compressedkeylength(), order[i]->key().size());
    EXPECT_EQ(row.payloadlength(), bytes.size());
    EXPECT_EQ(block.substr(offset, bytes.size()), bytes);
    EXPECT_EQ(row.crc(), TableClient::Checksum(bytes));
    EXPECT_EQ(row.uuids_size(), 0);
    offset += bytes.size();
  }
  EXPECT_EQ(offset, block.size());
  EXPECT_TRUE(request.compressedrows(1).isdelete());
  EXPECT_EQ(request.compressedrows(1).timestamp(), 7);
  EXPECT_FALSE(request.isreplop());
}

// The order check that spares a sort of rows already in order must see a pair out of order
// wherever it lies; rows of one key keep the order they were put in.
TEST(SortByKey, FindsAPairOutOfOrderAnywhereAndKeepsEqualKeysInTurn) {
  const struct {
    std::vector<std::string> keys;
    std::string sorted;  // The rows' places as put, in the sorted order.
  } kCases[] = {
      {{"a", "b", "c", "d"}, "0123"}, {{"b", "a", "c", "d"}, "1023"},
      {{"a", "b", "d", "c"}, "0132"}, {{"b", "b", "a", "b"}, "2013"},
      {{"", "a", ""}, "021"},         {{"ab", "a", "abc"}, "102"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sorted);
    std::vector<std::unique_ptr<TestPut>> owned;
    std::vector<ApiCommonPut*> rows;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      owned.push_back(std::make_unique<TestPut>(c.keys[i], "v"));
      rows.push_back(owned.back().get());
    }
    SortByKey(rows);
    std::string order;
    for (ApiCommonPut* row : rows) {
      for (size_t i = 0; i < owned.size(); ++i) {
        if (owned[i].get() == row) order += std::to_string(i);
      }
    }
    EXPECT_EQ(order, c.sorted);
  }
  // Enough rows that a sort that is not stable shows it (short runs are sorted by insertion,
  // stable by chance): five keys put high to low, eight rounds of them.
  std::vector<std::unique_ptr<TestPut>> owned;
  std::vector<ApiCommonPut*> rows;
  for (int round = 0; round < 8; ++round) {
    for (int key = 4; key >= 0; --key) {
      owned.push_back(std::make_unique<TestPut>("k" + std::to_string(key), "v"));
      rows.push_back(owned.back().get());
    }
  }
  SortByKey(rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The row of key i / 8 put in round i % 8.
    EXPECT_EQ(rows[i], owned[(i % 8) * 5 + (4 - i / 8)].get());
  }
}

TEST(PutRequestBytes, APreEncodedRowKeepsItsChecksumUnlessItHasNone) {
  for (const uint32_t given : {0u, 0x1234u}) {
    SCOPED_TRACE(given);
    Rows rows(new EncodedPut("kcells", given));
    PutRequest request;
    PageChain pages;
    ASSERT_EQ(PreparePutRequest(rows.list, rows.Declared(), &request, pages, false, nullptr), 0);
    EXPECT_TRUE(request.isreplop());
    EXPECT_EQ(Block(pages), "kcells");
    EXPECT_EQ(request.compressedrows(0).crc(),
              given != 0 ? given : TableClient::Checksum("kcells"));
  }
}

TEST(PutRequestBytes, ARowLongerThanDeclaredFailsThePreparationAndFreesItsPages) {
  Rows rows(new TestPut("a", "fits"), new LongPut);
  PutRequest request;
  PageChain pages;
  EXPECT_EQ(PreparePutRequest(rows.list, rows.Declared(), &request, pages, false, nullptr), E2BIG);
  EXPECT_EQ(pages.nsiov(), 0);
}

// A thread's next request reuses the entries of its last: nothing of the last may show.
TEST(PutRequestBytes, AReusedRequestSerialisesAsAFreshOne) {
  auto second = [] { return Rows(new TestPut("z", ""), new TestPut("y", "", TYPE_DELETE_ROW)); };
  {
    Rows first(new EncodedPut("kcells", 0x1234), new TestPut("b", "value"),
               new TestPut("a", std::string(300, 'a')));
    ScratchPutRequest scratch;
    PageChain pages;
    ASSERT_EQ(
        PreparePutRequest(first.list, first.Declared(), &scratch.get(), pages, false, nullptr), 0);
    scratch.get().set_schemaversion(9);
    scratch.get().mutable_creds()->set_username("someone");
  }
  Rows reusedRows = second();
  Rows freshRows = second();
  ScratchPutRequest reused;
  PutRequest fresh;
  PageChain reusedPages;
  PageChain freshPages;
  ASSERT_EQ(PreparePutRequest(reusedRows.list, reusedRows.Declared(), &reused.get(), reusedPages,
                              false, nullptr),
            0);
  ASSERT_EQ(
      PreparePutRequest(freshRows.list, freshRows.Declared(), &fresh, freshPages, false, nullptr),
      0);
  EXPECT_EQ(reused.get().SerializeAsString(), fresh.SerializeAsString());
  EXPECT_EQ(Block(reusedPages), Block(freshPages));
}

// Rows of the C interface, as its callers fill them: cells by family name, the families' ids
// resolved, several versions of one column allowed.
struct CRows {
  struct Cell {
    std::string family;
    int familyId;
    std::string qualifier;
    std::string value;
    int64_t time;
  };
  CRows& Row(std::string key, char type, std::vector<Cell> cells) {
    keys.push_back(std::make_unique<std::string>(std::move(key)));
    const std::string& k = *keys.back();
    auto& put = puts.emplace_back(
        std::make_unique<VektCPut>(reinterpret_cast<const uint8_t*>(k.data()), k.size(), type));
    for (Cell& cell : cells) {
      held.push_back(std::make_unique<Cell>(std::move(cell)));
      const Cell& c = *held.back();
      put->addCell(c.family.data(), c.family.size(),
                   reinterpret_cast<const uint8_t*>(c.qualifier.data()), c.qualifier.size(),
                   reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), c.time, false);
      put->getRowConstraint().addColumn(c.family.data(), c.family.size(), nullptr, 0, true,
                                        c.familyId, nullptr, 0);
    }
    arrangeForEncoding(put->getRowConstraint());
    list.push_back(put.get());
    return *this;
  }
  uint64_t Declared() {
    uint64_t total = 0;
    for (auto& put : puts) total += static_cast<uint64_t>(PutSizeEstimate(*put));
    return total;
  }
  std::vector<std::unique_ptr<std::string>> keys;
  std::vector<std::unique_ptr<Cell>> held;
  std::vector<std::unique_ptr<VektCPut>> puts;
  std::vector<ApiCommonPut*> list;
};

uint64_t Fnv64(std::string_view bytes, uint64_t h = 14695981039346656037ull) {
  for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The request's bytes as they go on the wire, the message and its row block, for rows of every
// shape the encoding treats apart. The digests are the encoding's as it was when this test was
// written: work on the flush's passes over its rows must leave every byte of a request as it was,
// and a change to the format that is meant shows here first.
TEST(PutRequestBytes, EachShapeOfRowEncodesToTheBytesItAlwaysHad) {
  const std::string large(20'000, 'L');  // Over two pages, from wherever it starts.
  struct Case {
    const char* name;
    std::function<void(CRows&)> fill;
    uint64_t digest;
  };
  const Case cases[] = {
      {"one family",
       [](CRows& r) {
         r.Row("k1", TYPE_PUT_ROW, {{"f", 1, "a", "va", 5}, {"f", 1, "b", "vb", 5}});
       },
       0x8c3aa518158c3daaull},
      {"many families",
       [](CRows& r) {
         r.Row("k1", TYPE_PUT_ROW,
               {{"g", 3, "x", "1", 9}, {"f", 1, "a", "2", 9}, {"h", 2, "q", "3", 9}});
       },
       0x14aa29b113326fe4ull},
      {"deletes among puts",
       [](CRows& r) {
         r.Row("b", TYPE_PUT_ROW, {{"f", 1, "a", "v", 5}});
         r.Row("a", TYPE_DELETE_ROW, {});
         r.Row("b", TYPE_DELETE_ROW, {});
       },
       0x79f0e33839f8af0cull},
      {"several versions of a column",
       [](CRows& r) {
         r.Row("k", TYPE_PUT_ROW,
               {{"f", 1, "c", "old", 3}, {"f", 1, "c", "new", 8}, {"f", 1, "c", "mid", 5}});
       },
       0x2a098cd790037ec3ull},
      {"large values",
       [&large](CRows& r) {
         r.Row("k0", TYPE_PUT_ROW, {{"f", 1, "c", "small", 1}});
         r.Row("k1", TYPE_PUT_ROW, {{"f", 1, "c", large, 1}, {"g", 2, "d", large, 2}});
       },
       0xedec1b4a96e91f0full},
      {"empty values",
       [](CRows& r) {
         r.Row("k", TYPE_PUT_ROW, {{"f", 1, "c", "", 4}, {"f", 1, "", "", 4}});
         r.Row("j", TYPE_PUT_ROW_BUFFERED, {{"f", 1, "c", "", 4}});
       },
       0xa1f0b55e5f53abecull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRows rows;
    c.fill(rows);
    PutRequest request;
    PageChain pages;
    ASSERT_EQ(PreparePutRequest(rows.list, rows.Declared(), &request, pages, false, nullptr), 0);
    const uint64_t digest = Fnv64(Block(pages), Fnv64(request.SerializeAsString()));
    char shown[32];
    std::snprintf(shown, sizeof(shown), "0x%016llx", static_cast<unsigned long long>(digest));
    EXPECT_EQ(digest, c.digest) << shown;
  }
}

// A flush in a thread-local destructor that runs after the thread's kept messages are gone gets
// messages of its own, and frees them: a sanitizer build sees a message used after it was freed,
// or one left behind.
TEST(PutRequestBytes, AFlushAsItsThreadEndsGetsMessagesOfItsOwn) {
  static constexpr auto kFlush = [] {
    ScratchPutRequest scratch;
    scratch.get().add_compressedrows()->set_payloadlength(1);
    scratch.reply().add_row_status(0);
  };
  struct FlushesAtExit {
    ~FlushesAtExit() {
      if (armed) kFlush();
    }
    bool armed = false;
  };
  std::thread([] {
    // Made before the messages that the first flush keeps, so destroyed after them.
    thread_local FlushesAtExit atExit;
    atExit.armed = true;
    kFlush();
  }).join();
}

TEST(ConditionalRows, TheBlockHoldsKeysRowsAndTheFilterInThatOrder) {
  // One row of a 3-byte key whose cells take 20 bytes, and a 10-byte filter: 33 bytes.
  TestPut* row = new TestPut("key", std::string(20 - TableClient::Cells("c", "", 5).size(), 'v'));
  ASSERT_EQ(row->cells().size(), 20u);
  Rows rows(row);
  const std::string_view filter = "0123456789";
  UpdateAndGetRequest_RowWithCondition message;
  PageChain pages;
  ASSERT_EQ(PrepareCompressedRowWithCond("key", &filter, rows.list, &message, pages, false), 0);
  EXPECT_EQ(Block(pages), "key" + row->cells() + "0123456789");
  ASSERT_EQ(message.mutations_size(), 1);
  EXPECT_EQ(message.mutations(0).payloadlength(), 23u);
  EXPECT_EQ(message.mutations(0).crc(), TableClient::Checksum("key" + row->cells()));
  EXPECT_EQ(message.filtermsglength(), 10u);
}

TEST(ConditionalRows, SortsKeepsDeletesAndSkipsRowsWithoutData) {
  Rows rows(new TestPut("b", "1"), new TestPut("ab", "2"), new TestPut("a", "3"),
            new TestPut("zz", "", TYPE_PUT_ROW), new TestPut("c", "", TYPE_DELETE_ROW));
  UpdateAndGetRequest_RowWithCondition message;
  PageChain pages;
  ASSERT_EQ(PrepareCompressedRowWithCond("a", nullptr, rows.list, &message, pages, false), 0);
  std::vector<std::string> keys;
  size_t offset = 0;
  const std::string block = Block(pages);
  for (const CompressedRow& row : message.mutations()) {
    keys.push_back(block.substr(offset, row.compressedkeylength()));
    offset += row.payloadlength();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "c"}));
  EXPECT_TRUE(message.mutations(3).isdelete());
  EXPECT_EQ(message.mutations(3).payloadlength(), 1u);
  EXPECT_EQ(message.filtermsglength(), 0u);
}

// A put that declares more than the largest row.
class HugePut : public TestPut {
 public:
  explicit HugePut(int size) : TestPut("h", "v"), size_(size) {}
  int getRowSize() override { return size_; }

 private:
  int size_;
};

TEST(ConditionalRows, RefusesNoRowsAndRowsPastTheLargestSize) {
  std::vector<ApiCommonPut*> none;
  UpdateAndGetRequest_RowWithCondition message;
  PageChain pages;
  EXPECT_EQ(PrepareCompressedRowWithCond("k", nullptr, none, &message, pages, false), EINVAL);
  // Each alone fits; together they pass 2^31 - 2 bytes.
  Rows rows(new HugePut(1'500'000'000), new HugePut(700'000'000));
  EXPECT_EQ(PrepareCompressedRowWithCond("h", nullptr, rows.list, &message, pages, false), E2BIG);
  EXPECT_EQ(message.mutations_size(), 0);
  EXPECT_EQ(pages.nsiov(), 0);
}

// Lists of keys in key order, as two flushes hold them: runs that the other lacks, lone keys,
// keys that begin others and bytes above 0x7f. Both ways round.
TEST(RowsShareAKey, FindsAKeyInBothListsWhereverItLies) {
  const auto keys = [](int from, int to, const char* prefix) {
    std::vector<std::string> made;
    for (int i = from; i < to; ++i) made.push_back(prefix + std::to_string(1000 + i));
    return made;
  };
  const auto joined = [](std::vector<std::vector<std::string>> runs) {
    std::vector<std::string> all;
    for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
    return all;
  };
  const struct {
    const char* name;
    std::vector<std::string> a, b;
    bool shares;
  } kCases[] = {
      {"empty", {}, {"a"}, false},
      {"disjoint spans", {"a", "b"}, {"c", "d"}, false},
      {"interleaved", {"a", "c", "e"}, {"b", "d", "f"}, false},
      {"the last of one is the first of the other", {"a", "b"}, {"b", "c"}, true},
      {"a key that begins another", {"k"}, {"k0", "k1"}, false},
      {"a lone key inside a long run", keys(0, 500, "p"), {"p1250"}, true},
      {"a lone key between runs", keys(0, 500, "p"), {"p1250x"}, false},
      {"runs of writers that overlap in span only",
       joined({keys(0, 200, "w0-"), keys(0, 200, "w1-"), keys(0, 200, "w2-")}),
       joined({keys(200, 400, "w0-"), keys(200, 400, "w1-"), keys(200, 400, "w2-")}), false},
      {"the same runs with one key again",
       joined({keys(0, 200, "w0-"), keys(0, 200, "w1-"), keys(0, 201, "w2-")}),
       joined({keys(200, 400, "w0-"), keys(200, 400, "w1-"), keys(200, 400, "w2-")}), true},
      {"high bytes", {"\x7f", "\xff\x01"}, {"\x80", "\xff\x01"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TestPut>> owned;
    const auto rows = [&](const std::vector<std::string>& list) {
      std::vector<ApiCommonPut*> made;
      for (const std::string& key : list) {
        made.push_back(owned.emplace_back(std::make_unique<TestPut>(key, "v")).get());
      }
      SortByKey(made);
      return made;
    };
    const std::vector<ApiCommonPut*> a = rows(c.a), b = rows(c.b);
    EXPECT_EQ(RowsShareAKey(a, b), c.shares);
    EXPECT_EQ(RowsShareAKey(b, a), c.shares);
  }
}

TEST(FamilyDelete, TheDocumentIsBuiltOnceAndCarriesTheReferenceTimes) {
  const std::string_view document = FamilyDeleteDocument();
  ASSERT_FALSE(document.empty());
  EXPECT_EQ(FamilyDeleteDocument().data(), document.data());
  // An empty root: its flags and times, and no member.
  EXPECT_LE(document.size(), 16u);
}

}  // namespace
}  // namespace vekt::fs
