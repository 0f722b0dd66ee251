#include "table/scan/scan_batch.h"

#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "format/document/document.h"
#include "format/document/row_col_compressor.h"
#include "proto/dbserver.pb.h"
#include "table/data/scan_reply.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Whether the rows lie inside `size` bytes, laid end to end, with lengths and family counts that
// fit an int. The index adds up its lengths in 64 bits, so no count or length that a peer sends can
// wrap them.
bool RowsFit(const ScanRowIndex& rows, size_t size) {
  return !rows.oversized() && rows.plainLength() <= size;
}

// Expands the compressed documents of the batch's rows into one new block. EINVAL, with the batch
// unchanged, for a document whose header or body does not fit where its row says it lies.
int DecompressRows(ScanBatch& batch, size_t firstRow) {
  uint64_t totalSz = 0;
  bool needsDecompress = false;
  for (size_t r = firstRow; r < batch.rows.size(); ++r) {
    const ScannedRow& row = batch.rows[r];
    totalSz += row.keyLength;
    const char* value = row.data + row.keyLength;
    for (int f = 0; f < row.families; ++f) {
      const auto length = static_cast<uint32_t>(row.fLengths[f]);
      bool compressed = false;
      uint32_t expanded = 0;
      if (Document::ComputeSizePostUncompression(StringRef(value, length), &compressed,
                                                 &expanded) == 0) {
        totalSz += expanded;
        needsDecompress |= compressed;
      } else {
        totalSz += length;
      }
      value += length;
    }
  }
  if (!needsDecompress) return 0;
  if (totalSz > UINT32_MAX - RowColCompressor::ComputeBufSizeForDecompression(0)) return EINVAL;
  const uint32_t allocSz =
      RowColCompressor::ComputeBufSizeForDecompression(static_cast<uint32_t>(totalSz));
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[allocSz]);
  if (!block) return ENOMEM;

  // The new lengths and errors go to copies first, so that a failure leaves the rows as they were.
  std::vector<ScannedRow> rows(batch.rows.begin() + static_cast<ptrdiff_t>(firstRow),
                               batch.rows.end());
  std::vector<int> lengths;
  uint32_t wpos = 0;
  char* const out = reinterpret_cast<char*>(block.get());
  for (ScannedRow& row : rows) {
    if (row.keyLength > allocSz - wpos) return EINVAL;
    const char* rpos = row.data;
    std::memcpy(out + wpos, rpos, row.keyLength);
    row.data = out + wpos;
    wpos += static_cast<uint32_t>(row.keyLength);
    rpos += row.keyLength;
    row.rowLength = 0;
    for (int f = 0; f < row.families; ++f) {
      const auto length = static_cast<uint32_t>(row.fLengths[f]);
      uint32_t usedSz = 0;
      const int err = Document::DecompressSerializedDoc(StringRef(rpos, length), out + wpos,
                                                        allocSz - wpos, &usedSz);
      if (err != 0) {
        if (length > allocSz - wpos) return EINVAL;
        row.err = err;
        std::memcpy(out + wpos, rpos, length);
        usedSz = length;
      } else if (usedSz > allocSz - wpos || usedSz > INT_MAX) {
        return EINVAL;
      }
      rpos += length;
      lengths.push_back(static_cast<int>(usedSz));
      wpos += usedSz;
      row.rowLength += usedSz;
    }
  }
  // Only now is anything of the batch changed.
  size_t next = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    ScannedRow& row = rows[r];
    for (int f = 0; f < row.families; ++f) row.fLengths[f] = lengths[next++];
    batch.rows[firstRow + r] = row;
  }
  batch.bytes.data = std::move(block);
  batch.bytes.capacity = allocSz;
  // `size()` stays what was received, and the memory charged does not count the new block.
  return 0;
}

}  // namespace

void ScanBatch::TransferIovBuf(iovec* iov) {
  bytes.data.reset(static_cast<uint8_t*>(iov->iov_base));
  bytes.capacity = bytes.length = iov->iov_len;
  totalMemUsage = iov->iov_len;
  iov->iov_base = nullptr;
  iov->iov_len = 0;
}

std::shared_ptr<const void> ScanBatch::ShareBytes() {
  if (bytes.data) shared_ = std::move(bytes.data);
  return shared_;
}

int PopulateFetchedRows(ScanBatch& batch, const ScanResponse& reply, TableState& table,
                        const RowDecoders& decoders, bool decompress) {
  ScanRowIndex rows;
  rows.AddRows(reply);
  return PopulateFetchedRows(batch, rows, table, decoders, decompress);
}

int PopulateFetchedRows(ScanBatch& batch, const ScanRowIndex& rows, TableState& table,
                        const RowDecoders& decoders, bool decompress) {
  if (!RowsFit(rows, batch.size())) {
    VEKT_TRACE(Client, Err,
               "Scan reply for table %s describes rows beyond its %lld bytes of data; refused",
               table.TableName(), batch.size());
    return EINVAL;
  }
  const size_t families = rows.families();
  const size_t firstRow = batch.rows.size();
  const size_t arenaBefore = batch.scratchMem.MemoryUsage();
  batch.rows.resize(firstRow + rows.rows());
  // The family ids and lengths of all the reply's rows in one piece of the arena, the ids first.
  int* ids =
      families != 0
          ? reinterpret_cast<int*>(batch.scratchMem.AllocateAligned(2 * families * sizeof(int)))
          : nullptr;
  int* lengths = ids + families;
  const char* const base = reinterpret_cast<const char*>(batch.buffer());
  size_t currentPos = 0;
  ScannedRow* row = batch.rows.data() + firstRow;
  const ScanRowIndex::Entry* entry = rows.entries().data();
  for (uint32_t r = 0; r < rows.rows(); ++r, ++row) {
    row->keyLength = entry->first;
    row->families = static_cast<int>(entry->second);
    ++entry;
    if (row->families > 0) {
      row->fIds = ids;
      row->fLengths = lengths;
      for (int f = 0; f < row->families; ++f, ++entry) {
        *ids++ = static_cast<int>(entry->first);
        *lengths++ = static_cast<int>(entry->second);
        row->rowLength += entry->second;
      }
    }
    row->data = base + currentPos;
    row->batch = &batch;
    if (decoders.cdcDecoder != nullptr) {
      row->err = decoders.cdcDecoder(table, &batch.scratchMem, row, decoders.feed);
    } else if (decoders.decoder != nullptr) {
      row->err = decoders.decoder(table, &batch.scratchMem, row);
    }
    currentPos += row->keyLength + row->rowLength;
  }
  if (decompress && table.isRunnel()) {
    if (const int err = DecompressRows(batch, firstRow)) {
      VEKT_TRACE(Client, Err, "Scan reply for table %s holds a document that does not expand: %s",
                 table.TableName(), STRERROR(err));
      batch.rows.resize(firstRow);
      return err;
    }
  }
  batch.totalMemUsage += batch.scratchMem.MemoryUsage() - arenaBefore;
  return 0;
}

}  // namespace vekt::fs
