/*
 * Packs the times of a value into a descriptor byte and as few bytes as its codes allow, mostly as
 * differences from a base time. Decoding needs the same base and takes the merge sequence from its
 * caller, as that is not stored.
 */
#include "format/rowcol/row_col_time.h"

#include <utility>

#include "format/byte_io.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kEntryTSSz[] = {0, 0, 4, 8};
constexpr uint32_t kCellTSSz[] = {0, 2, 4, 8};

// Subtracts unsigned, so that an overflow wraps instead of being undefined. Taking the wrapped
// difference from the base again restores the time.
int64_t Less(int64_t base, int64_t amount) {
  return static_cast<int64_t>(static_cast<uint64_t>(base) - static_cast<uint64_t>(amount));
}

char* PutTime(int64_t base, int64_t time, uint32_t size, char* to) {
  // Eight bytes hold the time itself, not a difference. Narrower sizes copy the low bytes, which
  // come first on a little-endian machine.
  const int64_t stored = size == 8 ? time : Less(base, time);
  memcpy(to, &stored, size);
  return to + size;
}

int64_t GetTime(int64_t base, uint32_t size, const char* from) {
  if (size == 8) return LoadLittleEndian<int64_t>(from);
  // The difference is signed, so times after the base work too: base 1000 and time 1005 store -5.
  if (size == 4) return Less(base, LoadLittleEndian<int32_t>(from));
  return size == 2 ? Less(base, LoadLittleEndian<int16_t>(from)) : base;
}

}  // namespace

int RowColTime::Encode(int64_t baseTS, char* buf) const {
  const auto wideCode = [](int64_t difference) {
    return std::in_range<int32_t>(difference) ? 2 : 3;
  };
  const int64_t entryDiff = Less(baseTS, entryTS_);
  const int64_t cellDiff = Less(baseTS, cellTS_);
  const int entryCode = entryTS_ == 0 ? 0 : entryDiff == 0 ? 1 : wideCode(entryDiff);
  // With base and entry time 1000 and cell time 990, the entry takes no bytes and the cell
  // difference of 10 takes two.
  const int cellCode = cellTS_ == entryTS_                ? 0
                       : std::in_range<int16_t>(cellDiff) ? 1
                                                          : wideCode(cellDiff);
  const uint32_t uniqSize = msUniq_ == 0 ? 0 : GetUint32Size(msUniq_);
  buf[0] = static_cast<char>(entryCode << 4 | cellCode << 2 | EncodeWidth(uniqSize));
  char* end = PutTime(baseTS, entryTS_, kEntryTSSz[entryCode], buf + 1);
  end = PutTime(baseTS, cellTS_, kCellTSSz[cellCode], end);
  memcpy(end, &msUniq_, uniqSize);
  return static_cast<int>(end + uniqSize - buf);
}

uint32_t RowColTime::ByteSize(uint8_t descriptor) {
  return kEntryTSSz[descriptor >> 4 & 3] + kCellTSSz[descriptor >> 2 & 3] +
         DecodeWidth(descriptor & 3);
}

void RowColTime::DecodeFrom(int64_t baseTS, uint8_t descriptor, const char* fields,
                            int32_t mergeSeq) {
  const int entryCode = descriptor >> 4 & 3;
  const int cellCode = descriptor >> 2 & 3;
  // Code 0 needs its own case, since GetTime would return the base for a size of zero.
  const int64_t entryTS = entryCode == 0 ? 0 : GetTime(baseTS, kEntryTSSz[entryCode], fields);
  fields += kEntryTSSz[entryCode];
  const int64_t cellTS = cellCode == 0 ? entryTS : GetTime(baseTS, kCellTSSz[cellCode], fields);
  // Starts at zero because the copy may fill fewer than four bytes.
  uint32_t uniq = 0;
  memcpy(&uniq, fields + kCellTSSz[cellCode], DecodeWidth(descriptor & 3));
  Init(entryTS, cellTS, uniq, mergeSeq);
}

}  // namespace vekt::fs
