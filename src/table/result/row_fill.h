// Filling a result from rows in the cell format: the key, then one cell stream per family. This
// is where the bytes of a peer are checked: every length and offset of a row against the buffer
// that holds it, and every family id. Nothing that reads a filled result checks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vekt::fs {

class CompressedRow;
class GetResponse_Row;
class VektCResult;
struct ParsedRow;

// The checks of a peer's row before any of it is read, shared by every filler of results: whether
// a stored row's key and streams fit the `crowbufLen` bytes that hold it and name no family 0;
// whether a get reply's row, at `grow.offset`, fits the `dataLen` bytes of the reply's data (none
// at all for a reply without cells) and names no family 0; whether a scanned row's lengths are at
// least 0, one per id, add up to `rowLength`, and its ids hold no 0.
bool StoredRowFits(size_t crowbufLen, const CompressedRow& crow);
bool GetRowFits(const char* data, size_t dataLen, const GetResponse_Row& grow);
struct ScannedRowBytes;
bool ScannedRowFits(const ScannedRowBytes& srow);

// A stored row of a reply into a key-value row; the cells point into `crowbuf`, which must
// outlive the result. Family delete markers become cells. -EINVAL, with nothing decoded, for a
// key or streams that do not fit `crowbufLen` or a family id of 0; the decoder's code for a stream
// that does not decode, the families before it kept.
[[nodiscard]] int extractResult(VektCResult& result, const char* crowbuf, size_t crowbufLen,
                                const CompressedRow& crow);

// A get reply's row, at `grow.offset` in the reply's data of `dataLen` bytes, which must outlive
// the result. A document result takes the families' documents as its row buffer; any other is
// decoded into record families (record_family.h) without family delete markers. -EINVAL, nothing
// decoded, for streams that run past the data or a family id of 0; -EINVAL too for a stream that
// does not decode, the families before it kept.
[[nodiscard]] int extractGetResult(VektCResult& result, const char* data, size_t dataLen,
                                   const GetResponse_Row& grow);

// What a scan hands over of one row: `keyLength` key bytes, then the streams of `fIds` with
// lengths `fLengths`, `rowLength` bytes in all. `keep`, when given, keeps `data` alive: a share of
// the bytes of the scan reply it lies in.
struct ScannedRowBytes {
  const uint8_t* data = nullptr;
  size_t keyLength = 0;
  size_t rowLength = 0;
  std::span<const int> fIds;
  std::span<const int> fLengths;
  std::shared_ptr<const void> keep;
};

// A scanned row into record families (record_family.h) that keep every value, family delete
// markers among them, as plain cells. The result holds `keep` and reads the row where it lies;
// without it, the result makes a copy of the row of its own and reads that. -EINVAL with nothing
// decoded or copied when the lengths are negative, do not add up to `rowLength` or the ids hold a
// 0; -EINVAL too for a stream that does not decode, the row and the families before it kept;
// -ENOMEM when the copy cannot be made.
[[nodiscard]] int parseScannedRow(VektCResult& result, const ScannedRowBytes& srow);

// The family builders, over the columns from `lastCells` (`cells` of them) and the values from
// `*lastVals`, which they advance; the families point into `startRow`.
void setResultFromParsedRow(VektCResult& result, const uint8_t* startRow, const ParsedRow& prow,
                            int lastCells, int* lastVals, int id, int cells, bool keepFamDelete);
// A get reply's family, a record family pointing into `startRow`: delete markers of the family
// do not become cells.
void setResultForGet(VektCResult& result, const uint8_t* startRow, const ParsedRow& prow,
                     int lastCells, int* lastVals, int id, int cells);
// A document row's family: its id and where its document starts in the row buffer.
void setCFInfoForJsonGet(VektCResult& result, int id, int offset);

}  // namespace vekt::fs
