// Rows of C mutations as the table service receives them: seeded random puts, read back by the
// mini cluster's own reader of the cell format and compared with a model of what was put.
#include "table/request/put_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "format/rowcol/encoder.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"

namespace vekt::fs {
namespace {

// The pointer is good only while the string lives unchanged.
const uint8_t* RowBytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The put buffer's part: the sink appends, and the counter is what it holds.
struct Sink {
  static void Append(void* arg, const char* bytes, size_t len) {
    auto* sink = static_cast<Sink*>(arg);
    sink->bytes.append(bytes, len);
    // Updated after each append, so code holding a pointer to counter can read the current
    // position between two writes.
    sink->counter = sink->bytes.size();
  }
  std::string bytes;
  size_t counter = 0;
};

// A cell as the model keeps it: newest first within a column.
struct ModelCell {
  int64_t ts;
  bool isDelete;
  std::string payload;
  bool operator==(const ModelCell&) const = default;
  // Prints the payload's size and not its bytes, since the values are random binary of up to 999
  // bytes.
  friend std::ostream& operator<<(std::ostream& out, const ModelCell& c) {
    return out << c.ts << (c.isDelete ? " delete" : " value of ") << c.payload.size();
  }
};
using ModelFamily = std::map<std::string, std::vector<ModelCell>>;  // Unsigned byte order.

// The cells the reader found, binaries of any width alike.
ModelFamily FromReader(const minicluster::FamilyCells& cells) {
  ModelFamily out;
  for (const auto& column : cells.columns) {
    auto& list = out[column.name];
    // A column split over two places in the stream would arrive here twice, so a list that already
    // has cells means the cells were not grouped by qualifier.
    EXPECT_TRUE(list.empty()) << "column written twice: " << column.name;
    for (const auto& cell : column.cells)
      list.push_back({cell.time, cell.IsDelete(), cell.payload});
  }
  return out;
}

struct RandomRow {
  VektCRowConstraint rc;
  std::map<int, ModelFamily> model;  // By family id.
  std::vector<std::string> names;    // Kept alive: the constraint borrows them.
};

// Fills the constraint and the model side by side from one generator. Adding or reordering rng()
// calls changes the rows that the seeds stand for.
void MakeRow(std::mt19937& rng, RandomRow* row) {
  const int families = 1 + static_cast<int>(rng() % 8);
  std::vector<int> ids(20);
  // Ids run from 1 to 20, and the shuffle keeps them distinct but unsorted, so families are added
  // out of id order.
  for (int i = 0; i < 20; ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  // Without the reserve, a growing vector would move its short strings and leave the constraint
  // with dangling name pointers.
  row->names.reserve(families);
  for (int f = 0; f < families; ++f) {
    row->names.push_back("cf" + std::to_string(ids[f]));
    const std::string& name = row->names.back();
    // The null qualifier opens the family without a cell; the loop below adds the cells.
    row->rc.addColumn(name.data(), name.size(), nullptr, 0, true, ids[f], nullptr, 0);
    VektCColumnFamily* cf = row->rc.findFamily(name.data(), name.size());
    // This makes the entry even when no cell follows, which matches the empty entry that ReadRow
    // makes for a length of 0.
    ModelFamily& model = row->model[ids[f]];
    const int cells = static_cast<int>(rng() % 21);
    for (int c = 0; c < cells; ++c) {
      // Few qualifiers, so that columns repeat; bytes above 0x7f test the unsigned order.
      static const char* const kQualifiers[] = {"a", "ab", "b", "\x80", "\x7f", "abc"};
      const std::string qual = kQualifiers[rng() % 6];
      auto* kv = new VektCKeyValue(RowBytes(qual), qual.size(), true);
      // c stays below 64, so no two cells of a family share a time: a draw of 1 with c = 2 gives
      // 1000 + 64 + 2 = 1066. Equal times would leave the order of versions open.
      const int64_t ts = 1000 + static_cast<int64_t>(rng() % 100000) * 64 + c;  // Distinct.
      kv->setTimeStamp(ts);
      // About one value in four is 300 to 999 bytes long and the others 0 to 11, so empty, short
      // and long payloads are all drawn.
      std::string value(rng() % 4 == 0 ? 300 + rng() % 700 : rng() % 12, 'x');
      for (char& ch : value) ch = static_cast<char>(rng());
      kv->setValue(RowBytes(value), value.size());
      const bool isDelete = rng() % 6 == 0;
      kv->setDeleteColumn(isDelete);
      cf->addKeyValue(kv);
      // The cell keeps its value even when marked as a delete; the model expects the encoder to
      // leave that value out.
      model[qual].push_back({ts, isDelete, isDelete ? "" : value});
    }
  }
  for (auto& [id, family] : row->model) {
    for (auto& [qual, cells] : family) {
      std::sort(cells.begin(), cells.end(), [](auto& l, auto& r) { return l.ts > r.ts; });
    }
  }
}

// The streams of a row, family by family, from the bytes and the lengths of the index.
std::map<int, ModelFamily> ReadRow(const std::string& bytes,
                                   const std::vector<std::pair<int, uint32_t>>& index) {
  std::map<int, ModelFamily> out;
  size_t at = 0;
  // Ids start at 1, so 0 lets the first family pass the ascending check.
  int lastId = 0;
  for (const auto& [id, length] : index) {
    EXPECT_GT(id, lastId) << "families out of order";
    lastId = id;
    EXPECT_LE(at + length, bytes.size());
    if (length == 0) {  // A family without cells writes nothing.
      out[id];
      continue;
    }
    const auto cells = minicluster::ReadCells(std::string_view(bytes).substr(at, length), 0);
    EXPECT_TRUE(cells.has_value()) << "family " << id;
    if (cells) out[id] = FromReader(*cells);
    // The offset moves on even if this stream could not be read, so later families are still read
    // from their own place.
    at += length;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(PutRow, RandomPutsReadBackAsTheModel) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    RandomRow row;
    MakeRow(rng, &row);
    // MakeRow leaves the cells in random order and sets no first or last flags, and the encoder
    // needs both the order and the flags to open and close columns.
    arrangeForEncoding(row.rc);
    const PutRowSpec put{&row.rc, 0, false, 0, 0};

    Sink sink;
    RowColEncoder enc;
    enc.Init(Sink::Append, &sink, 0, false, false, false, nullptr);
    CompressedRow crow;
    // One of the two outputs is given and the other is null, which picks the form that is written.
    ASSERT_EQ(encodePutRow(put, &crow, nullptr, &enc, 0, &sink.counter), 0);
    std::vector<std::pair<int, uint32_t>> index;
    for (const auto& f : crow.families()) index.emplace_back(f.id(), f.length());
    EXPECT_EQ(ReadRow(sink.bytes, index), row.model);

    // The bulk-load form writes the same streams and the range of each family's versions.
    Sink bulkSink;
    enc.Init(Sink::Append, &bulkSink, 0, false, false, false, nullptr);
    BulkLoadRow brow;
    ASSERT_EQ(encodePutRow(put, nullptr, &brow, &enc, 0, &bulkSink.counter), 0);
    EXPECT_EQ(bulkSink.bytes, sink.bytes);
    ASSERT_EQ(brow.nFam, crow.families_size());
    for (int f = 0; f < brow.nFam; ++f) {
      const BulkLoadRow::FamilyInfo& info = brow.famInfos[f];
      EXPECT_EQ(info.id, crow.families(f).id());
      EXPECT_EQ(static_cast<uint32_t>(info.len), crow.families(f).length());
      // A family without cells leaves this range as constructed, so the encoder must leave its own
      // untouched too.
      DBTimeRange want;
      for (const auto& [qual, cells] : row.model[info.id]) {
        for (const auto& cell : cells) want.Add(cell.ts);
      }
      EXPECT_EQ(info.timeRange.mints_, want.mints_);
      EXPECT_EQ(info.timeRange.maxts_, want.maxts_);
    }

    // And the check-and-put form the same streams into its own buffer.
    Sink cnpSink;
    enc.Init(Sink::Append, &cnpSink, 0, false, false, false, nullptr);
    TempBuf temp;
    CheckAndPutRequest cnp;
    // The sink stands in for the buffer; `off` follows it.
    struct Follow {
      static void Append(void* arg, const char* bytes, size_t len) {
        auto* self = static_cast<std::pair<Sink*, TempBuf*>*>(arg);
        Sink::Append(self->first, bytes, len);
        self->second->off = self->first->counter;
      }
    };
    // encodeCheckAndPutRow takes no counter pointer, so the position reaches it through temp.off,
    // which the callback updates after each write.
    std::pair<Sink*, TempBuf*> both{&cnpSink, &temp};
    enc.Init(Follow::Append, &both, 0, false, false, false, nullptr);
    ASSERT_EQ(encodeCheckAndPutRow(put, &enc, &temp, &cnp), 0);
    EXPECT_EQ(cnpSink.bytes, sink.bytes);
    ASSERT_EQ(cnp.putfamilies_size(), crow.families_size());
    for (int f = 0; f < cnp.putfamilies_size(); ++f) {
      EXPECT_EQ(cnp.putfamilies(f).length(), crow.families(f).length());
    }
  }
}

TEST(PutRow, CountsSizesAndPositions) {
  VektCRowConstraint rc;
  const std::string q = "qq";
  const std::string v = "value";
  rc.addColumn("f", 1, RowBytes(q), q.size(), true, 1, nullptr, 0);
  VektCKeyValue* kv = rc.getColumnFamily(0)->getKeyValue(0);
  kv->setValue(RowBytes(v), v.size());
  EXPECT_EQ(computeRowSize(rc, 3, false), 18u);
  // An 8-byte long in place of the 5-byte value raises the size by 3, from 18 to 21.
  kv->setLongValue(7);
  EXPECT_EQ(computeRowSize(rc, 3, false), 21u);

  for (const char* qual : {"a", "b", "c", "d"}) {
    rc.addColumn("g", 1, reinterpret_cast<const uint8_t*>(qual), 1, true, 2, nullptr, 0);
  }
  // One cell in f and four in g make 5; with true, the count is one per family.
  EXPECT_EQ(countCells(rc, false), 5);
  EXPECT_EQ(countCells(rc, true), 2);
  // Positions run through the families in turn: 0 is qq in f, and a, b, c and d in g are 1 to 4,
  // so 5 is past the end.
  ASSERT_NE(cellAt(rc, 3), nullptr);
  EXPECT_EQ(*cellAt(rc, 3)->getQualifier(), 'c');
  EXPECT_EQ(cellAt(rc, 5), nullptr);
  EXPECT_EQ(cellAt(rc, -1), nullptr);
}

TEST(PutRow, SortsAndMarksColumns) {
  VektCRowConstraint rc;
  rc.addColumn("f", 1, nullptr, 0, true, 1, nullptr, 0);
  VektCColumnFamily* cf = rc.getColumnFamily(0);
  const std::string quals[] = {"q", "", "q", "q"};
  const int64_t times[] = {5, 1, 9, 7};
  for (int i = 0; i < 4; ++i) {
    auto* kv = new VektCKeyValue(RowBytes(quals[i]), quals[i].size(), false);
    kv->setTimeStamp(times[i]);
    cf->addKeyValue(kv);
  }
  // Sorts by qualifier, the empty one ahead, then newest first: q at 5, 9, 7 becomes 9, 7, 5.
  // There 9 is marked first and 5 last, while the lone cell of the empty qualifier carries both
  // marks.
  arrangeForEncoding(rc);
  const struct {
    size_t qualLen;
    int64_t ts;
    bool first, last;
  } kWant[] = {{0, 1, true, true}, {1, 9, true, false}, {1, 7, false, false}, {1, 5, false, true}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const VektCKeyValue* kv = cf->getKeyValue(i);
    EXPECT_EQ(kv->getQualLength(), kWant[i].qualLen);
    EXPECT_EQ(kv->getTimeStamp(), kWant[i].ts);
    EXPECT_EQ(kv->getFirstCell(), kWant[i].first);
    EXPECT_EQ(kv->getLastCell(), kWant[i].last);
  }
}

TEST(PutRow, DocumentRowsPassTheirDocumentsThrough) {
  VektCRowConstraint rc;
  const std::string doc = "\x01\x02\x03";
  rc.addColumn("a", 1, nullptr, 0, true, 1, doc.data(), 3);
  rc.addColumn("b", 1, nullptr, 0, true, 2, nullptr, 0);  // No document: an empty entry.
  Sink sink;
  RowColEncoder enc;
  enc.Init(Sink::Append, &sink, 0, false, false, false, nullptr);
  for (const uint64_t time : {uint64_t{0}, uint64_t{77}}) {
    SCOPED_TRACE(time);
    // Assigned in place because the encoder holds the address of sink. It also puts counter back
    // to 0 for the next row.
    sink = {};
    CompressedRow crow;
    ASSERT_EQ(encodePutRow({&rc, 0, true, time, 0}, &crow, nullptr, &enc, 0, &sink.counter), 0);
    EXPECT_EQ(sink.bytes, doc);
    ASSERT_EQ(crow.families_size(), 2);
    EXPECT_EQ(crow.families(0).length(), 3u);
    EXPECT_EQ(crow.families(1).length(), 0u);
    // A time of 0 means none was given, so the field stays absent instead of being sent as 0.
    EXPECT_EQ(crow.has_timestamp(), time != 0);
  }
  // The 2 passed in plus 3 document bytes; the family without a document adds nothing.
  EXPECT_EQ(computeRowSize(rc, 2, true), 5u);
}

TEST(PutRow, RefusesMoreFamiliesThanABulkLoadRowHolds) {
  VektCRowConstraint rc;
  std::vector<std::string> names;
  // The constraint borrows these names too, so the vector must not reallocate while it grows to
  // one past the limit.
  names.reserve(BulkLoadRow::kMaxFamilies + 1);
  for (int i = 1; i <= BulkLoadRow::kMaxFamilies + 1; ++i) {
    names.push_back(std::to_string(i));
    rc.addColumn(names.back().data(), names.back().size(), nullptr, 0, true, i, nullptr, 0);
  }
  Sink sink;
  RowColEncoder enc;
  enc.Init(Sink::Append, &sink, 0, false, false, false, nullptr);
  BulkLoadRow brow;
  // The refusal has to come before the first write: nFam stays 0 and the sink empty, so the caller
  // has nothing to undo.
  EXPECT_EQ(encodePutRow({&rc, 0, false, 0, 0}, nullptr, &brow, &enc, 0, &sink.counter), -EINVAL);
  EXPECT_EQ(brow.nFam, 0);
  EXPECT_EQ(sink.bytes, "");
}

}  // namespace
}  // namespace vekt::fs
