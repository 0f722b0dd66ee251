// Reading a get reply's row through a result, as a caller of the C API does, against decoding the
// same bytes alone: what the result adds over the cell format's decoder.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstdio>
#include <string>

#include "api/table/runtime/handle.h"
#include "api/table/runtime/result_handle.h"
#include "bench/support/compare.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/parsed_row.h"
#include "format/rowcol/parser.h"
#include "proto/dbserver.pb.h"
#include "table/request/get.h"
#include "table/result/result.h"
#include "vekt/table.h"

namespace vekt::fs {
namespace {

constexpr int kCells = 50;
constexpr char kValue[10] = {};

void Append(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// A reply holding one row of one family: 50 columns of one version, about 1 KB.
struct Reply {
  Reply() {
    RowColEncoder out;
    out.Init(Append, &data, 0, false, false, false, nullptr);
    for (int i = 0; i < kCells; ++i) {
      char name[8];
      snprintf(name, sizeof(name), "q%05d", i);
      if (out.PutColumn(name, 6) != 0 || out.PutValue(1000 + i, true) != 0 ||
          out.PutBinary(kValue, sizeof(kValue)) != 0) {
        abort();
      }
    }
    FamilyValueIndex* family = row.add_values();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(data.size()));
    iov = {data.data(), data.size()};
  }
  std::string data;
  GetResponse_Row row;
  iovec iov;
};

void BM_ResultCells(benchmark::State& state) {
  const Reply reply;
  for (auto _ : state) {
    VektCGet get;
    get.setRow(reinterpret_cast<const uint8_t*>("row"), 3);
    if (get.setResult(&reply.iov, reply.row, false, 1, nullptr) != 0) abort();
    auto* result = new db::VektDBResultHandle(nullptr, nullptr, get.getResult());
    get.resetResult();
    // A caller sees the result by its handle, as a get's completion hands it over.
    if (!result->Publish(db::CKind::kResult)) abort();
    void* const handle = result->cHandle();
    const hb_cell_t** cells = nullptr;
    size_t count = 0;
    if (vdb_result_get_cells(handle, &cells, &count) != 0 || count != kCells) abort();
    benchmark::DoNotOptimize(cells[kCells - 1]->value);
    if (vdb_result_destroy(handle) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_ResultCells);

void BM_DecodeOnly(benchmark::State& state) {
  const Reply reply;
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, false);
  ParsedRow parsed;
  for (auto _ : state) {
    parsed.Clear(reply.data.data());
    if (decoder.Decode(reply.data.data(), reply.data.size(), &parsed) != 0 ||
        parsed.vvalinfo.size() != kCells) {
      abort();
    }
    benchmark::DoNotOptimize(parsed.vvalinfo.back().valoff);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_DecodeOnly);

const bench::Comparison kDecode("a 50-cell get row read through a result vs decoded alone",
                                "BM_ResultCells", "BM_DecodeOnly", 1.0 / 1.5);

}  // namespace
}  // namespace vekt::fs
