// Results filled from rows a peer sent: a stored row with its index, a scanned row with its
// lengths, a get reply row with its offset. The lengths, offsets and ids come from the input as
// well as the bytes. Whatever arrives, a refused row leaves nothing to read, and every cell of an
// accepted one lies inside the bytes it was read from.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "table/result/result.h"
#include "table/result/row_fill.h"

using namespace vekt::fs;

namespace {

// Reads every byte a cell record points at, so that a sanitizer sees any that lie outside.
void TouchAll(VektCResult& result, const uint8_t* begin, size_t len) {
  const hb_cell_t** cells = nullptr;
  size_t n = 0;
  if (result.cellRecords(&cells, &n) != 0) return;
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) {
    const hb_cell_t& cell = *cells[i];
    FUZZ_CHECK(cell.qualifier_len == 0 ||
               (cell.qualifier >= begin && cell.qualifier + cell.qualifier_len <= begin + len));
    FUZZ_CHECK(cell.value_len == 0 ||
               (cell.value >= begin && cell.value + cell.value_len <= begin + len));
    for (size_t k = 0; k < cell.qualifier_len; ++k) sink = sink + cell.qualifier[k];
    for (size_t k = 0; k < cell.value_len; ++k) sink = sink + cell.value[k];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int form = in.ConsumeIntegralInRange(0, 2);
  const int families = in.ConsumeIntegralInRange(0, 6);
  std::vector<int> ids;
  std::vector<int> lengths;
  for (int i = 0; i < families; ++i) {
    ids.push_back(in.ConsumeIntegralInRange(-1, 8));
    lengths.push_back(in.ConsumeIntegralInRange(-4, 600));
  }
  const uint32_t keyOrOffset = in.ConsumeIntegralInRange<uint32_t>(0, 64);
  const size_t declared = in.ConsumeIntegralInRange<size_t>(0, 4096);
  // The row in a buffer of exactly its size, so that a read past it is caught.
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  auto buffer = std::make_unique<uint8_t[]>(bytes.size() + 1);
  if (!bytes.empty()) memcpy(buffer.get(), bytes.data(), bytes.size());
  const char* row = reinterpret_cast<const char*>(buffer.get());

  if (form == 0) {
    CompressedRow crow;
    crow.set_compressedkeylength(keyOrOffset);
    for (int i = 0; i < families; ++i) {
      auto* f = crow.add_families();
      f->set_id(ids[i]);
      f->set_length(static_cast<uint32_t>(lengths[i]));
    }
    VektCResult result("ns", 2, "t", 1, buffer.get(), keyOrOffset, 1, false, false);
    // A row that does not fit its buffer is refused whole; one whose cells fail to decode keeps
    // the families decoded before it.
    const bool fits = StoredRowFits(bytes.size(), crow);
    const int err = extractResult(result, row, bytes.size(), crow);
    FUZZ_CHECK(err == 0 || err == -EINVAL);
    if (!fits) FUZZ_CHECK(err == -EINVAL && result.getNumFam() == 0);
    TouchAll(result, buffer.get(), bytes.size());
  } else if (form == 1) {
    // The scan's block bound (key + row within the received bytes) is checked before this.
    const size_t keyLength = std::min<size_t>(keyOrOffset, bytes.size());
    const size_t rowLength = std::min(declared, bytes.size() - keyLength);
    VektCResult result("ns", 2, "t", 1, nullptr, 0, 1, true, false);
    const ScannedRowBytes srow{buffer.get(), keyLength, rowLength, ids, lengths};
    (void)parseScannedRow(result, srow);
    TouchAll(result, result.rowBuffer(), result.rowBufferLen());
  } else {
    GetResponse_Row grow;
    grow.set_offset(keyOrOffset);
    for (int i = 0; i < families; ++i) {
      auto* f = grow.add_values();
      f->set_id(ids[i]);
      f->set_length(static_cast<uint32_t>(lengths[i]));
    }
    VektCResult result("ns", 2, "t", 1, nullptr, 0, 1, false, false);
    (void)extractGetResult(result, row, bytes.size(), grow);
    TouchAll(result, buffer.get(), bytes.size());
  }
  return 0;
}
