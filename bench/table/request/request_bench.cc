// Writing a put's row from its request objects against writing the same cells to the same sink
// with the cell format's encoder directly: what the request objects add, and that neither
// allocates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "bench/support/compare.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put_row.h"
#include "table/request/row_constraint.h"

namespace vekt::fs {
namespace {

// Encodes one 50-cell row in two ways into the same kind of fixed buffer and compares the times.
// One way walks a row constraint filled with key-value objects; the other feeds the same names,
// timestamps and values straight to the encoder. Each benchmark runs its step once before it
// starts to count allocations, so first-use growth stays out of the figures.
constexpr int kCells = 50;
constexpr char kValue[10] = {};

// A fixed buffer that the encoder appends to, as the put buffers are.
struct Sink {
  static void Append(void* arg, const char* bytes, size_t len) {
    auto* sink = static_cast<Sink*>(arg);
    // Checked before the copy, so a row that outgrows the buffer stops the run instead of writing
    // past its end; filling it exactly is allowed.
    if (sink->counter + len > sizeof(sink->bytes)) abort();
    memcpy(sink->bytes + sink->counter, bytes, len);
    sink->counter += len;
  }
  char bytes[8192];
  size_t counter = 0;
};

struct Row {
  Row() {
    rc.addColumn("cf", 2, nullptr, 0, true, 1, nullptr, 0);
    VektCColumnFamily* cf = rc.findFamily("cf", 2);
    for (int i = 0; i < kCells; ++i) {
      char name[8];
      snprintf(name, sizeof(name), "q%05d", i);
      // A deque leaves its elements in place as it grows, so the pointers handed to earlier cells
      // stay valid. In a vector, short strings would move along with their characters.
      const std::string& qualifier = names.emplace_back(name);
      auto* kv = new VektCKeyValue(reinterpret_cast<const uint8_t*>(qualifier.data()),
                                   qualifier.size(), false);
      kv->setTimeStamp(1000 + i);
      kv->setValue(reinterpret_cast<const uint8_t*>(kValue), sizeof(kValue));
      cf->addKeyValue(kv);
    }
    // Runs once all cells are in, and outside the timed loops.
    arrangeForEncoding(rc);
  }
  std::deque<std::string> names;  // The cells borrow them.
  VektCRowConstraint rc;
};

void BM_EncodePutRow(benchmark::State& state) {
  const Row row;
  const PutRowSpec put{&row.rc, 0, false, 0, 0};
  Sink sink;
  RowColEncoder enc;
  CompressedRow crow;
  auto step = [&] {
    // encodePutRow is also handed this counter, so it must be back at zero before each row.
    sink.counter = 0;
    crow.Clear();  // Keeps its family entries for the next row.
    enc.Init(Sink::Append, &sink, 0, false, false, false, nullptr);
    if (encodePutRow(put, &crow, nullptr, &enc, 0, &sink.counter) != 0) abort();
  };
  step();
  {
    const bench::CountAllocations allocations(state);
    for (auto _ : state) {
      step();
      benchmark::DoNotOptimize(sink.bytes);
    }
  }
  // Each step resets the counter, so it now holds the size of one row.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sink.counter));
}
BENCHMARK(BM_EncodePutRow);

void BM_EncodeDirect(benchmark::State& state) {
  const Row row;
  Sink sink;
  RowColEncoder enc;
  auto step = [&] {
    sink.counter = 0;
    enc.Init(Sink::Append, &sink, 0, false, false, false, nullptr);
    for (int i = 0; i < kCells; ++i) {
      // Names and timestamps follow the order in which Row added its cells, from q00000 at 1000 to
      // q00049 at 1049.
      const std::string& name = row.names[i];
      if (enc.PutColumn(name.data(), name.size()) != 0 || enc.PutValue(1000 + i, true) != 0 ||
          enc.PutBinary(kValue, sizeof(kValue)) != 0) {
        abort();
      }
    }
  };
  step();
  {
    const bench::CountAllocations allocations(state);
    for (auto _ : state) {
      step();
      benchmark::DoNotOptimize(sink.bytes);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sink.counter));
}
BENCHMARK(BM_EncodeDirect);

const bench::Comparison kEncode("a 50-cell put row from its request objects vs the encoder alone",
                                "BM_EncodePutRow", "BM_EncodeDirect", 1.0 / 1.2);

}  // namespace
}  // namespace vekt::fs
