// One batch of a scan: the row data of one scan reply and the rows cut from it. Rows point into
// the batch, so a row lives as long as its batch, unless whoever keeps it takes a share of the
// batch's bytes (ShareBytes). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/arena.h"
#include "format/stream/message_row.h"
#include "table/data/scan_rows.h"

struct iovec;

namespace vekt::fs {

class FeedBuffer;
class ScanResponse;
class ScanRowIndex;
class TableState;
struct ScanBatch;

// One row handed out by a scanner. It owns nothing: `data` points into its batch's bytes, the
// arrays into its batch's arena.
struct ScannedRow {
  size_t keyLength = 0;
  size_t rowLength = 0;        // The families' bytes, after the key.
  const char* data = nullptr;  // The key, then each family's bytes in `fIds` order.
  int* fIds = nullptr;         // Null for a row without families.
  int* fLengths = nullptr;
  int families = 0;
  int err = 0;  // What the row's decoder said of it, or why a document did not expand.
  // Filled by the stream consumer's decoders.
  MessageRowFields stream;
  int idx = 0;                 // The first message of the row not yet handed to the application.
  ScanBatch* batch = nullptr;  // The batch that holds the row.

  std::string_view key() const { return {data, keyLength}; }
};

// The decoders a fetch may apply to each row as it is cut; what they allocate comes from `arena`
// and lives as long as the batch. Their result becomes the row's `err` and stops nothing.
using DecodeScannedRow = int (*)(TableState& table, Arena* arena, ScannedRow* row);
using CDCDecodeScannedRow = int (*)(TableState& table, Arena* arena, ScannedRow* row,
                                    FeedBuffer* feed);
// The key from which a scan that reached its end goes on, after the last key it received.
using GetScanNextKey = std::string (*)(std::string_view lastKey);

struct RowDecoders {
  DecodeScannedRow decoder = nullptr;
  CDCDecodeScannedRow cdcDecoder = nullptr;  // Takes precedence over `decoder`.
  FeedBuffer* feed = nullptr;
};

struct ScanBatch {
  ScanBatch() = default;
  ScanBatch(const ScanBatch&) = delete;
  ScanBatch& operator=(const ScanBatch&) = delete;

  // Takes over bytes allocated with new uint8_t[]; the vector is emptied.
  void TransferIovBuf(iovec* iov);

  const uint8_t* buffer() const { return bytes.data ? bytes.data.get() : shared_.get(); }
  size_t size() const { return bytes.length; }
  uint32_t numRows() const { return static_cast<uint32_t>(rows.size()); }

  ScanBuffer bytes;          // The reply's row data, as the scan call leaves it.
  size_t totalMemUsage = 0;  // `size()` and what the arena holds.
  Arena scratchMem;          // The rows' arrays and whatever their decoders built.
  std::vector<ScannedRow> rows;
  ScanBatch* bnext = nullptr;  // The next batch of whichever list holds this one.

  // The row data, from now on shared with whoever keeps rows of the batch past its end, as a
  // scan's results do. The bytes stay where they are; they are freed with the last share.
  std::shared_ptr<const void> ShareBytes();

 private:
  std::shared_ptr<const uint8_t[]> shared_;  // Holds the bytes once shared.
};

// Cuts the rows that `rows` describe out of `batch`'s bytes and appends them, applying the
// decoders; with `decompress`, compressed documents are expanded into a new block of bytes. This is
// where a reply's lengths are checked: EINVAL, with the batch as it was, for a row or a document
// that does not lie inside the bytes. Afterwards `totalMemUsage` counts the arena as well.
[[nodiscard]] int PopulateFetchedRows(ScanBatch& batch, const ScanRowIndex& rows, TableState& table,
                                      const RowDecoders& decoders, bool decompress);
// The same for a reply whose rows were parsed into the message.
[[nodiscard]] int PopulateFetchedRows(ScanBatch& batch, const ScanResponse& reply,
                                      TableState& table, const RowDecoders& decoders,
                                      bool decompress);

}  // namespace vekt::fs
