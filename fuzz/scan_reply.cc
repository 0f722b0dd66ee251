// Scan reply messages read by the scan's own reader (table/data `ScanReplyReader`), against the
// generic parse of the same bytes: a message as it comes, or a reply made as a server makes one
// and then cut or with some bytes changed. Both refuse the same messages; of an accepted one they
// give the same fields and the same rows, and the rows' sums are those of the rows.

#include "table/data/scan_reply.h"

#include <string>

#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"

using namespace vekt::fs;

namespace {

std::string MadeReply(FuzzedDataProvider& in) {
  ScanResponse reply;
  if (in.ConsumeBool()) reply.set_status(in.ConsumeIntegral<int32_t>());
  for (int r = in.ConsumeIntegralInRange(0, 8); r > 0; --r) {
    ScanRow& row = *reply.add_rows();
    if (in.ConsumeBool()) row.set_keylength(in.ConsumeIntegral<uint32_t>());
    for (int f = in.ConsumeIntegralInRange(0, 3); f > 0; --f) {
      FamilyValueIndex& value = *row.add_values();
      if (in.ConsumeBool()) value.set_id(in.ConsumeIntegral<int32_t>());
      if (in.ConsumeBool()) value.set_length(in.ConsumeIntegral<uint32_t>());
    }
  }
  if (in.ConsumeBool()) reply.set_nextkey(in.ConsumeRandomLengthString(16));
  if (in.ConsumeBool()) reply.set_numrowsprocessed(in.ConsumeIntegral<uint64_t>());
  if (in.ConsumeBool()) reply.mutable_scankey()->set_key(in.ConsumeRandomLengthString(32));
  std::string bytes = reply.SerializeAsString();
  for (int d = in.ConsumeIntegralInRange(0, 3); d > 0 && !bytes.empty(); --d) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1);
    if (in.ConsumeBool()) {
      bytes.resize(at);
    } else {
      bytes[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider in(input, size);
  const std::string bytes = in.ConsumeBool() ? MadeReply(in) : in.ConsumeRemainingBytesAsString();

  ScanResponse parsed;
  const bool parsedOk = parsed.ParseFromString(bytes);
  ScanResponse read;
  ScanRowIndex rows;
  const bool readOk = ScanReplyReader(&read, &rows)
                          .Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  FUZZ_CHECK(readOk == parsedOk);
  if (!readOk) {
    FUZZ_CHECK(rows.rows() == 0 && rows.entries().empty());
    return 0;
  }
  ScanRowIndex want;
  want.AddRows(parsed);
  parsed.clear_rows();
  FUZZ_CHECK(read.rows_size() == 0);
  FUZZ_CHECK(read.SerializeAsString() == parsed.SerializeAsString());
  FUZZ_CHECK(rows.rows() == want.rows() && rows.families() == want.families());
  FUZZ_CHECK(rows.plainLength() == want.plainLength() && rows.oversized() == want.oversized());
  FUZZ_CHECK(rows.entries().size() == want.entries().size());
  for (size_t i = 0; i < want.entries().size(); ++i) {
    FUZZ_CHECK(rows.entries()[i].first == want.entries()[i].first);
    FUZZ_CHECK(rows.entries()[i].second == want.entries()[i].second);
  }
  return 0;
}
