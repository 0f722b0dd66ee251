/*
 * Adds up the lengths that a reply states for its rows, giving the size its block must have once
 * plain and whether the row offsets stay inside it. A scan takes the sum that its ScanRowIndex
 * already holds. A multi-tablet get repeats the get's arithmetic for each response, and
 * CutMultiGetBlock later walks the opened bytes by those same part lengths.
 */
#include "table/data/block_layouts.h"

#include "base/iov_array.h"
#include "proto/dbserver.pb.h"
#include "table/data/scan_reply.h"

namespace vekt::fs {
namespace {

// Sums of 32-bit lengths taken in 64 bits cannot wrap for any message that fits in memory.
uint64_t ReadLength(const GetResponse& part) {
  uint64_t length = 0;
  for (const GetResponse_Row& row : part.rows()) {
    if (row.row_status() == 0) length += RowLength(row);
  }
  return length;
}

// Rows with a status are passed over, as they are in the sum. With read rows of 10 and 6 bytes the
// length is 16: offsets 0 and 10 pass, while 11 for the second fails, as 11 + 6 is 17.
bool RowsInside(const GetResponse& part, uint64_t length) {
  for (const GetResponse_Row& row : part.rows()) {
    if (row.row_status() == 0 && row.offset() + RowLength(row) > length) return false;
  }
  return true;
}

}  // namespace

uint64_t RowLength(const GetResponse_Row& row) {
  uint64_t length = 0;
  for (const FamilyValueIndex& family : row.values()) length += family.length();
  return length;
}

BlockLayout GetBlockLayout(const GetResponse& reply) {
  const uint64_t length = ReadLength(reply);
  return {.sound = RowsInside(reply, length),
          .plainLength = length,
          .key = reply.has_getkey() ? &reply.getkey() : nullptr};
}

BlockLayout ScanBlockLayout(const ScanResponse& reply, const ScanRowIndex& rows) {
  return {.sound = true,
          .plainLength = rows.plainLength(),
          .key = reply.has_scankey() ? &reply.scankey() : nullptr};
}

BlockLayout MultiGetBlockLayout(const MultiTabletGetResponse& reply, int numRequests,
                                std::vector<uint64_t>* parts) {
  BlockLayout layout = {
      .sound = reply.responses_size() == numRequests,
      .key = reply.has_multitabletgetkey() ? &reply.multitabletgetkey() : nullptr};
  if (parts != nullptr) parts->clear();
  // On a wrong number of responses `parts` stays empty and the plain length 0.
  if (!layout.sound) return layout;
  for (const GetResponse& part : reply.responses()) {
    const uint64_t length = ReadLength(part);
    layout.sound = layout.sound && RowsInside(part, length);
    layout.plainLength += length;
    if (parts != nullptr) parts->push_back(length);
  }
  return layout;
}

void CutMultiGetBlock(std::span<const uint8_t> plain, const std::vector<uint64_t>& parts,
                      IovArray* out) {
  uint64_t offset = 0;
  for (const uint64_t length : parts) {
    // An empty part still gets its entry, so that entry i belongs to response i. Parts of 5, 0 and
    // 3 bytes start at 0, nowhere and 5.
    if (length == 0) {
      out->AddIov(nullptr, 0);
      continue;
    }
    // IovArray keeps a writable pointer; the callers only read through it.
    out->AddIov(reinterpret_cast<char*>(const_cast<uint8_t*>(plain.data() + offset)),
                static_cast<int>(length));
    offset += length;
  }
}

}  // namespace vekt::fs
