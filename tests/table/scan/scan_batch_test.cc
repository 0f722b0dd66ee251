// Cutting a scan reply into rows: where each row lies, the decoders, the documents of a stream's
// table expanded, and replies whose lengths do not fit their data refused whole.
#include "table/scan/scan_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/arena.h"
#include "file/inode/inode_tab.h"
#include "format/document/document.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {
namespace {

// Each test describes rows, turns them into a protobuf reply plus one string of concatenated
// bytes, copies that string into a ScanBatch and lets PopulateFetchedRows cut it up again. The
// reply carries lengths and family ids but no offsets, so the order in which ReplyOf appends the
// bytes must match the order in which it describes them. Fill has to run before
// PopulateFetchedRows, which reads the batch's bytes. Table supplies the TableState that call
// needs, and no cluster takes part.
struct Table {
  Table() {
    inode = itab.CreateOrUpdate({7, 16, 1}, TableRig::TableAttrs(), {.isTable = true});
    state = std::make_unique<TableState>(*inode, nullptr, nullptr);
  }
  // The state was built on *inode and the inode came from itab, so they are released in reverse:
  // the state, then the reference, and itab last as a member.
  ~Table() {
    state.reset();
    inode = {};
  }
  // Changes only the attributes of the state, so it has to be called before the rows are
  // populated.
  void MakeStream() {
    TableAttr attrs;
    attrs.set_isrunneltable(true);
    state->setTableAttr(attrs);
  }

  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
};

// A row of the reply: its key and its families' bytes, by id.
struct Row {
  std::string key;
  std::vector<std::pair<int, std::string>> families;
};

// Appends to data without clearing it, so callers pass an empty string to have offsets start at 0.
// Key and values follow each other without separators: "abc" with 10 and 4 bytes fills 0 to 16,
// and the next key starts at 17.
ScanResponse ReplyOf(const std::vector<Row>& rows, std::string& data) {
  ScanResponse reply;
  for (const Row& row : rows) {
    ScanRow& described = *reply.add_rows();
    described.set_keylength(static_cast<uint32_t>(row.key.size()));
    data += row.key;
    for (const auto& [id, bytes] : row.families) {
      FamilyValueIndex& value = *described.add_values();
      value.set_id(id);
      value.set_length(static_cast<uint32_t>(bytes.size()));
      data += bytes;
    }
  }
  return reply;
}

// The extra byte keeps the allocation non-empty for an empty reply; capacity and length leave it
// out.
void Fill(ScanBatch& batch, const std::string& data) {
  batch.bytes.data = std::make_unique<uint8_t[]>(data.size() + 1);
  std::memcpy(batch.bytes.data.get(), data.data(), data.size());
  batch.bytes.capacity = batch.bytes.length = data.size();
  // The count starts with the reply's bytes alone; the scratch arena's share is expected on top
  // after populating.
  batch.totalMemUsage = data.size();
}

// The verdict depends on the key's length alone, so a test can predict it: "abc" and "f" fail,
// "de" passes.
int Odd(TableState&, Arena* arena, ScannedRow* row) {
  // What a decoder builds lives in the batch's arena.
  (void)arena->Allocate(100);
  return row->keyLength % 2 == 1 ? EILSEQ : 0;
}

TEST(ScanBatch, RowsPointIntoTheDataAndCarryTheirDecodersVerdict) {
  Table table;
  std::string data;
  const ScanResponse reply = ReplyOf(
      {{"abc", {{3, std::string(10, 'x')}, {5, "yyyy"}}}, {"de", {}}, {"f", {{1, "z"}}}}, data);
  ScanBatch batch;
  Fill(batch, data);
  // A row that its decoder rejects does not fail the batch: the call returns 0 and the error stays
  // in that row's err.
  ASSERT_EQ(PopulateFetchedRows(batch, reply, *table.state, {.decoder = Odd}, false), 0);
  ASSERT_EQ(batch.numRows(), 3u);
  const char* base = reinterpret_cast<const char*>(batch.buffer());
  const ScannedRow& first = batch.rows[0];
  EXPECT_EQ(first.data, base);
  // rowLength counts the values without the key: 10 + 4 = 14.
  EXPECT_EQ(first.rowLength, 14u);
  ASSERT_EQ(first.families, 2);
  EXPECT_EQ((std::vector<int>{first.fIds[0], first.fIds[1]}), (std::vector<int>{3, 5}));
  EXPECT_EQ((std::vector<int>{first.fLengths[0], first.fLengths[1]}), (std::vector<int>{10, 4}));
  EXPECT_EQ(first.err, EILSEQ);
  const ScannedRow& second = batch.rows[1];
  // The 3 bytes of the first key and its 14 bytes of values put the second row at 17; its 2-byte
  // key puts the third at 19.
  EXPECT_EQ(second.data, base + 17);
  EXPECT_EQ(second.key(), "de");
  // A row without families has no id or length arrays at all, so families must be checked before
  // either is indexed.
  EXPECT_EQ(second.fIds, nullptr);
  EXPECT_EQ(second.fLengths, nullptr);
  EXPECT_EQ(second.rowLength, 0u);
  EXPECT_EQ(second.err, 0);
  const ScannedRow& third = batch.rows[2];
  EXPECT_EQ(third.data, base + 19);
  EXPECT_EQ(third.batch, &batch);
  ASSERT_EQ(third.families, 1);
  EXPECT_EQ(third.fIds[0], 1);
  EXPECT_EQ(third.fLengths[0], 1);
  // This holds only if the arena is measured after the decoders have run, since Odd allocates from
  // it for each row.
  EXPECT_EQ(batch.totalMemUsage, data.size() + batch.scratchMem.MemoryUsage());
}

// A share of the bytes keeps the rows where they lie after the batch is gone.
TEST(ScanBatch, SharedBytesOutliveTheBatch) {
  Table table;
  std::string data;
  const ScanResponse reply = ReplyOf({{"key", {{1, "value"}}}, {"next", {}}}, data);
  auto batch = std::make_unique<ScanBatch>();
  Fill(*batch, data);
  ASSERT_EQ(PopulateFetchedRows(*batch, reply, *table.state, {}, false), 0);
  // The row is copied because batch->rows goes with the batch; its data pointer still leads to
  // offset 8 of the shared bytes.
  const ScannedRow row = batch->rows[1];
  const std::shared_ptr<const void> kept = batch->ShareBytes();
  EXPECT_EQ(batch->ShareBytes(), kept);  // One share for the batch, however often asked.
  EXPECT_EQ(kept.get(), batch->buffer());
  batch.reset();
  EXPECT_EQ(row.key(), "next");
  EXPECT_EQ(std::string(static_cast<const char*>(kept.get()), data.size()), data);
}

// Whether rows of these lengths fit `size` bytes, summed without any width limit.
bool Fits(const ScanResponse& reply, size_t size) {
  // A narrow sum could hide an overrun: 0xffffffff + 3 is 2 in 32 bits and would seem to fit.
  unsigned __int128 end = 0;
  for (const ScanRow& row : reply.rows()) {
    end += row.keylength();
    for (const FamilyValueIndex& value : row.values()) end += value.length();
  }
  // Bytes left over behind the last row are accepted; only an overrun is refused.
  return end <= size;
}

TEST(ScanBatch, RefusesWholeAReplyWhoseLengthsRunPastItsData) {
  // The seed differs in each run and is printed with a failure; putting that value here repeats
  // the run.
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  Table table;
  for (int i = 0; i < 2000; ++i) {
    std::vector<Row> rows(random() % 5);
    for (Row& row : rows) {
      row.key = std::string(random() % 6, 'k');
      for (size_t f = random() % 4; f > 0; --f) {
        row.families.emplace_back(1, std::string(random() % 20, 'v'));
      }
    }
    std::string data;
    ScanResponse reply = ReplyOf(rows, data);
    // Damage a length, now and then to one that wraps a 32-bit sum.
    if (reply.rows_size() > 0 && random() % 4 != 0) {
      ScanRow& row = *reply.mutable_rows(static_cast<int>(random() % reply.rows_size()));
      const uint32_t length = random() % 3 == 0 ? 0xffffffffu - static_cast<uint32_t>(random() % 8)
                                                : static_cast<uint32_t>(random() % 64);
      // A row without values can only have its key length damaged, which also keeps the modulo
      // below from dividing by zero.
      if (row.values_size() == 0 || random() % 2 == 0) {
        row.set_keylength(length);
      } else {
        row.mutable_values(static_cast<int>(random() % row.values_size()))->set_length(length);
      }
    }
    // The new size is at most one less than the old, so this always cuts something off. It may
    // come on top of a damaged length.
    if (random() % 3 == 0 && !data.empty()) data.resize(random() % data.size());
    ScanBatch batch;
    Fill(batch, data);
    const int err = PopulateFetchedRows(batch, reply, *table.state, {}, false);
    // Damage alone does not decide the outcome, as a changed length may still fit; the sum over
    // the final reply does.
    if (!Fits(reply, data.size())) {
      ASSERT_EQ(err, EINVAL);
      // Rows that lie before the bad length must not be left behind either.
      ASSERT_TRUE(batch.rows.empty());
      continue;
    }
    ASSERT_EQ(err, 0);
    const char* base = reinterpret_cast<const char*>(batch.buffer());
    for (const ScannedRow& row : batch.rows) {
      ASSERT_GE(row.data, base);
      // The end may equal the end of the data, where the last row stops.
      ASSERT_LE(row.data + row.keyLength + row.rowLength, base + data.size());
    }
  }
}

// Reads two digits and skips one separator, so a trailing space is harmless: "00 00 " gives two
// zero bytes, which a plain literal would lose.
std::string Hex(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

TEST(ScanBatch, ExpandsTheCompressedDocumentsOfAStreamsTableOnly) {
  const std::string plain = Hex("00 00 ") + std::string(8292, 'x');
  Arena arena;
  const std::string packed(Document::CompressSerializedDoc(plain, false, 2, &arena).view());
  // Had packing not shrunk the document, the comparison with plain below could not show an
  // expansion.
  ASSERT_LT(packed.size(), plain.size());
  // A body cut short: the header says compressed, but it does not expand.
  const std::string broken = packed.substr(0, packed.size() - 4);
  // Too small to be compressed: copied as it is.
  const std::string small = Hex("00 00 ") + "ab";
  std::string data;
  const ScanResponse reply =
      ReplyOf({{"k1", {{1, packed}, {2, small}}}, {"k2", {{1, broken}}}}, data);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "table");
    // A fresh table for each round, because MakeStream changes the state for good.
    Table table;
    if (stream) table.MakeStream();
    ScanBatch batch;
    Fill(batch, data);
    // Decompression is asked for in both rounds, so the table's attribute is the only difference
    // between them.
    ASSERT_EQ(PopulateFetchedRows(batch, reply, *table.state, {}, /*decompress=*/true), 0);
    ASSERT_EQ(batch.numRows(), 2u);
    const ScannedRow& first = batch.rows[0];
    const ScannedRow& second = batch.rows[1];
    EXPECT_EQ(first.key(), "k1");
    EXPECT_EQ(second.key(), "k2");
    const std::string firstDoc(first.data + 2, static_cast<size_t>(first.fLengths[0]));
    // The second value must follow the first directly, also when the first has grown; its position
    // comes from the updated length.
    EXPECT_EQ(std::string(first.data + 2 + first.fLengths[0], 4), small);
    EXPECT_EQ(first.fLengths[1], 4);
    // A document that cannot be expanded keeps its packed bytes and length, and only its own row
    // carries the error.
    EXPECT_EQ(std::string(second.data + 2, static_cast<size_t>(second.fLengths[0])), broken);
    // size() remains the size of the reply, although the expanded first row alone is larger.
    EXPECT_EQ(batch.size(), data.size());
    if (stream) {
      EXPECT_EQ(firstDoc, plain);
      // 2 + 8292 bytes of plain and 4 of small make 8298.
      EXPECT_EQ(first.rowLength, plain.size() + 4);
      EXPECT_EQ(first.err, 0);
      EXPECT_NE(second.err, 0);
    } else {
      EXPECT_EQ(firstDoc, packed);
      EXPECT_EQ(first.err, 0);
      EXPECT_EQ(second.err, 0);
    }
  }
}

}  // namespace
}  // namespace vekt::fs
