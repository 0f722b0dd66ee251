/*
 * Measures the row and document formats: parsing, writing, lazy and partial reading, and merging
 * two versions into one. Inputs are encoded before the timing. Each benchmark then hands one step
 * to Measure, which runs it once to warm up and afterwards loops over it with allocations counted;
 * a step returns false on failure. The table at the end sets the speeds against a plain copy,
 * against parsing alone, or against the same work at another size.
 */
#include <string>
#include <vector>

#include "base/strings.h"
#include "bench/support/compare.h"
#include "format/document/partial_reader.h"
#include "format/document/row_index.h"
#include "format/rowcol/binary_reducer.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/json_reducer.h"
#include "format/rowcol/parsed_row.h"
#include "format/rowcol/parser.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

constexpr size_t kSmall = 1 << 10;
constexpr size_t kLarge = 1 << 20;
// A nominal size that sets the number of fields: 16 for kSmall, 16'384 for kLarge. Speeds use the
// real encoded length instead.
constexpr size_t kBytesPerField = 64;
constexpr char kValue[46] = {};

// The output callback of the encoders. The context pointer must be a std::string, which grows as
// pieces arrive.
void Append(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// Column names are zero-padded to six digits, so their byte order is their numeric order. Rows of
// equal size have the same columns whatever the version, which leaves a reducer two versions of
// each column to merge.
std::string MakeRow(size_t size, int64_t version) {
  std::string row;
  RowColEncoder out;
  out.Init(Append, &row, 0, false, false, false, nullptr);
  for (size_t i = 0; i < size / kBytesPerField; ++i) {
    (void)out.PutColumn(StringPrintf("%06zu", i).data(), 6);
    (void)out.PutValue(version, true);
    (void)out.PutBinary(kValue, sizeof(kValue));
  }
  return row;
}

// Puts 64 fields under each prefix: field 130 gets the path "0002.000130". A 1 KiB document has
// only the prefix 0000, a 1 MiB one has 256 of them. If an index is passed, serializing fills it.
std::string MakeDocument(size_t size, uint64_t time, RowIndexInfo* index = nullptr) {
  Arena arena;
  Document doc(&arena, true, false);
  for (size_t i = 0; i < size / kBytesPerField; ++i) {
    StringRef path;
    // The formatted string is a temporary that ends with this statement, so the path needs its own
    // bytes in the arena. kValue is static and can be referred to directly.
    path.CopyMem(StringPrintf("%04zu.%06zu", i / 64, i), &arena);
    doc.set(path, StringRef(kValue, sizeof(kValue)));
  }
  doc.SetRowTs({time});
  doc.ResetDeleteTime();
  std::string bytes;
  ByteWriter out(Append, &bytes);
  (void)doc.RowColSerialize(&out, false, index);
  return bytes;
}

// Without `bytes`, speed is in steps.
template <typename Step>
void Measure(benchmark::State& state, size_t bytes, Step step) {
  step();  // Buffers grow once.
  {
    // The inner scope ends the count with the loop, and the warm-up step above lies before it.
    const bench::CountAllocations allocations(state);
    for (auto _ : state) {
      if (!step()) state.SkipWithError("failed");
      // Makes the compiler treat the step's writes to memory as observed, so they are not dropped.
      benchmark::ClobberMemory();
    }
  }
  if (bytes != 0) state.SetBytesProcessed(state.iterations() * bytes);
}

// The yardstick for the parsers and writers. The target already has the full size, so the copy
// allocates nothing; copy() returns the number of bytes copied, which is not zero here.
void BM_Memcpy(benchmark::State& state) {
  const std::string from = MakeRow(kLarge, 1);
  std::string to = from;
  Measure(state, from.size(), [&] { return from.copy(to.data(), to.size()) != 0; });
}
BENCHMARK(BM_Memcpy);

void BM_ParseRow(benchmark::State& state) {
  const std::string row = MakeRow(kLarge, 1);
  // The parsed row and the decoder outlive the steps, so their buffers are reused. The decoder
  // passes what it finds to the callback given to Init, with the parsed row as its context.
  ParsedRow parsed;
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  Measure(state, row.size(), [&] {
    // Must come before Decode, which would otherwise add to the columns of the step before.
    parsed.Clear(row.data());
    return decoder.Decode(row.data(), row.size(), &parsed) == 0;
  });
}
BENCHMARK(BM_ParseRow);

// Its only allocations are the arena's blocks, which "blocks" estimates.
void BM_ReadDocument(benchmark::State& state) {
  const std::string bytes = MakeDocument(state.range(0), 1000);
  size_t used = 0;
  Measure(state, bytes.size(), [&] {
    Arena arena;
    ByteReader in(bytes.data(), bytes.size());
    // The last argument asks for the body to be decoded now; BM_ReadDocumentLazily passes false.
    // The temporary document is gone before its arena.
    const int err = Document(&arena, true, false).ParseFromRowCol(&in, nullptr, 0, true);
    // Read while the arena still exists; the value of the last step is what gets reported.
    used = arena.MemoryUsage();
    return err == 0;
  });
  // Rounds up: one byte more than a full block counts as two.
  state.counters["blocks"] = (used + Arena::kDefaultBlockSz - 1) / Arena::kDefaultBlockSz;
}
BENCHMARK(BM_ReadDocument)->Arg(kSmall)->Arg(kLarge);

void BM_WriteDocument(benchmark::State& state) {
  const std::string bytes = MakeDocument(state.range(0), 1000);
  Arena arena;
  Document doc(&arena, true, false);
  ByteReader in(bytes.data(), bytes.size());
  (void)doc.ParseFromRowCol(&in, nullptr, 0, true);
  // A copy of the encoding, taken for its length: the same document is written back, so it needs
  // the same room.
  std::string to = bytes;
  Measure(state, bytes.size(), [&] {
    // Made anew in each step, so that writing starts again at the front of the buffer.
    WriterContext buffer{.buf = to.data(), .len = static_cast<uint32_t>(to.size())};
    ByteWriter out(CopyEncBytes, &buffer);
    // The document is the same one in every step. Without this, later steps could reuse the size
    // worked out by the first and would leave that work out of the timing.
    doc.InvalidateCachedSize();
    return doc.RowColSerialize(&out, false, nullptr) == 0;
  });
}
BENCHMARK(BM_WriteDocument)->Arg(kSmall)->Arg(kLarge);

// Only the header is read; the body is decoded when somebody looks inside.
void BM_ReadDocumentLazily(benchmark::State& state) {
  const std::string bytes = MakeDocument(kLarge, 1000);
  // Zero bytes, so that the speed is in reads: the document's length says little about a read that
  // stops after the header.
  Measure(state, 0, [&] {
    Arena arena;
    ByteReader in(bytes.data(), bytes.size());
    return Document(&arena, true, false).ParseFromRowCol(&in, nullptr, 0, false) == 0;
  });
}
BENCHMARK(BM_ReadDocumentLazily);

// One slice of a large document, from a row-index entry in its middle, as a projection reads it.
void BM_ReadDocumentPartially(benchmark::State& state) {
  RowIndexInfo index;
  const std::string bytes = MakeDocument(kLarge, 1000, &index);
  // With no entry or just one this is 0, which is treated as having no index, because the slice is
  // meant to lie inside the document and not at its start.
  const size_t entry = index.rowIdx_.size() / 2;
  if (entry == 0) return state.SkipWithError("no row index");
  const RowIndexEntry& start = *index.rowIdx_[entry];
  const StringRef key = index.rowIdxKeys_[entry];
  const auto offset = static_cast<uint32_t>(start.offset());
  // The slice is cut off at the document's end: with 20'000 bytes left after the offset and a
  // longer interval, it is 20'000 bytes.
  const auto len = std::min<uint32_t>(kRowIndexInterval.load(), bytes.size() - offset);
  Measure(state, 0, [&] {
    Arena arena;
    ByteReader in(bytes.data() + offset, len, true);
    return ParseDocFromPartialRowCol(&in, &arena, start, key, key, index.rowIdxHeader, offset) !=
           nullptr;
  });
}
BENCHMARK(BM_ReadDocumentPartially);

// What a reducer cannot avoid: reading every input once.
void BM_ParseRows(benchmark::State& state) {
  // Newer version first, the same order and contents that BM_ReduceRows gets, so that the two
  // speeds can be compared.
  const std::string rows[] = {MakeRow(state.range(0), 2), MakeRow(state.range(0), 1)};
  Measure(state, rows[0].size() + rows[1].size(), [&] {
    for (const std::string& row : rows) {
      RowColParseCtx ctx;
      ctx.Init(row.data(), row.size());
      // Pulls one item at a time until the context says that the row has ended. An error leaves
      // the step at once, so a damaged row cannot keep the loop going.
      while (ctx.state != RowColParseCtx::kFinished) {
        if (RowColParseNext(&ctx) != 0) return false;
      }
    }
    return true;
  });
}
BENCHMARK(BM_ParseRows)->Arg(kSmall)->Arg(kLarge);

void BM_ParseDocuments(benchmark::State& state) {
  const std::string docs[] = {MakeDocument(state.range(0), 2000),
                              MakeDocument(state.range(0), 1000)};
  Measure(state, docs[0].size() + docs[1].size(), [&] {
    // One arena for both documents, as in a step of BM_ReduceDocuments.
    Arena arena;
    for (const std::string& bytes : docs) {
      ByteReader in(bytes.data(), bytes.size());
      if (Document(&arena, true, false).ParseFromRowCol(&in, nullptr, 0, true) != 0) return false;
    }
    return true;
  });
}
BENCHMARK(BM_ParseDocuments)->Arg(kSmall)->Arg(kLarge);

void BM_ReduceRows(benchmark::State& state) {
  const std::string rows[] = {MakeRow(state.range(0), 2), MakeRow(state.range(0), 1)};
  // These point into the strings above, which must stay unchanged while the steps run.
  const char* bufs[] = {rows[0].data(), rows[1].data()};
  size_t lens[] = {rows[0].size(), rows[1].size()};
  // Initialised once and reused, so the timing covers merging and not set-up.
  BinaryRowColReducerV2 reducer;
  reducer.Init(0, 0, INT64_MAX, 0, 0, 0, 1, 0, nullptr, nullptr, false, false);
  std::string out;
  Measure(state, lens[0] + lens[1], [&] {
    // Keeps the capacity gained in the warm-up step, so the appends need not allocate again.
    out.clear();
    return reducer.Reduce(2, bufs, lens, nullptr, nullptr, Append, &out) == 0;
  });
}
BENCHMARK(BM_ReduceRows)->Arg(kSmall)->Arg(kLarge);

void BM_ReduceDocuments(benchmark::State& state) {
  const std::string docs[] = {MakeDocument(state.range(0), 2000),
                              MakeDocument(state.range(0), 1000)};
  const char* bufs[] = {docs[0].data(), docs[1].data()};
  size_t lens[] = {docs[0].size(), docs[1].size()};
  JsonRCRV2 reducer;
  reducer.InitWithoutProjection(0, 0, false, 0, false, true, false);
  size_t used = 0;
  Measure(state, lens[0] + lens[1], [&] {
    Arena arena;
    // The result is only tested for null and reduced to a bool here, because the arena it was made
    // with ends with the step.
    const bool merged = reducer.ReduceJson(&arena, 2, bufs, lens, nullptr) != nullptr;
    used = arena.MemoryUsage();
    return merged;
  });
  state.counters["blocks"] = (used + Arena::kDefaultBlockSz - 1) / Arena::kDefaultBlockSz;
}
BENCHMARK(BM_ReduceDocuments)->Arg(kSmall)->Arg(kLarge);

// The numbers in the names are kSmall and kLarge written out, so they must change together. The
// size comparisons work on bytes per second: at 1024 times the input, linear work keeps its speed,
// a ratio near 1, while quadratic work takes 1024 times longer per byte, a ratio of 1/1024.
const bench::Comparison kComparisons[] = {
    {"row parser vs memcpy", "BM_ParseRow", "BM_Memcpy", 0},
    {"document read vs memcpy", "BM_ReadDocument/1048576", "BM_Memcpy", 0},
    {"small document read vs memcpy", "BM_ReadDocument/1024", "BM_Memcpy", 0},
    {"document write vs memcpy", "BM_WriteDocument/1048576", "BM_Memcpy", 0},
    {"small document write vs memcpy", "BM_WriteDocument/1024", "BM_Memcpy", 0},
    // Reads per second. The header is a few bytes of the MiB, and a slice at most 64 KiB of it.
    {"lazy read vs full read of 1 MiB", "BM_ReadDocumentLazily", "BM_ReadDocument/1048576", 100},
    {"partial read vs full read of 1 MiB", "BM_ReadDocumentPartially", "BM_ReadDocument/1048576",
     16},
    // One pass: a reducer is a constant factor slower than reading its inputs, at either size.
    // The row reducer also writes its output, which parsing does not.
    {"row reducer vs parsing, 1 KiB", "BM_ReduceRows/1024", "BM_ParseRows/1024", 0.1},
    {"row reducer vs parsing, 1 MiB", "BM_ReduceRows/1048576", "BM_ParseRows/1048576", 0.1},
    {"document reducer vs parsing, 1 KiB", "BM_ReduceDocuments/1024", "BM_ParseDocuments/1024",
     0.1},
    {"document reducer vs parsing, 1 MiB", "BM_ReduceDocuments/1048576",
     "BM_ParseDocuments/1048576", 0.1},
    // Linear, with room for cache misses and page faults; quadratic work would give 0.001.
    {"row reducer, 1 MiB vs 1 KiB", "BM_ReduceRows/1048576", "BM_ReduceRows/1024", 0.25},
    {"document reducer, 1 MiB vs 1 KiB", "BM_ReduceDocuments/1048576", "BM_ReduceDocuments/1024",
     0.25},
};

}  // namespace
}  // namespace vekt::fs
