#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

// The cell time of a value written without a version. Readers put their default in its place.
inline constexpr int64_t kRowColDefaultVersion = INT64_MAX;

// The time of one value: its version (cell time), and when it entered the table.
class VEKT_EXPORT RowColTime {
 public:
  static constexpr int kMaxBufSz = 21;

  RowColTime() = default;
  RowColTime(int64_t entryTS, int64_t cellTS, uint32_t msUniq, int32_t mergeSeq)
      : entryTS_(entryTS),
        cellTS_(cellTS),
        msUniq_(msUniq),
        mergeSeq_(mergeSeq),
        isInitialized_(true) {}
  void Init(int64_t entryTS, int64_t cellTS, uint32_t msUniq, int32_t mergeSeq) {
    *this = {entryTS, cellTS, msUniq, mergeSeq};
  }
  void InitWithCellTS(int64_t cellTS) { Init(0, cellTS, 0, 0); }

  bool IsInitialized() const { return isInitialized_; }
  bool HasEntryTS() const { return entryTS_ != 0; }
  int64_t EntryTS() const { return entryTS_; }
  int64_t CellTS() const { return cellTS_; }
  uint32_t MsUniq() const { return msUniq_; }
  // Of the input that the value came from; never stored.
  int32_t MergeSeq() const { return mergeSeq_; }

  // Positive if this is the newer one. Without an entry time on both, the merge sequence decides.
  int CmpCellTS(const RowColTime& other) const { return Cmp(cellTS_, other.cellTS_); }
  int CmpEntryTS(const RowColTime& other) const {
    if (!HasEntryTS() || !other.HasEntryTS()) return Cmp(mergeSeq_, other.mergeSeq_);
    return entryTS_ != other.entryTS_ ? Cmp(entryTS_, other.entryTS_) : Cmp(msUniq_, other.msUniq_);
  }
  bool Equals(const RowColTime& other) const {
    return cellTS_ == other.cellTS_ && entryTS_ == other.entryTS_ && msUniq_ == other.msUniq_;
  }

  // The compressed form: a descriptor of three two-bit codes, then the fields they announce.
  //   bits 5-4, entry time: none; the base; the base less an int32; an int64
  //   bits 3-2, cell time:  the entry time; the base less an int16; less an int32; an int64
  //   bits 1-0, uniquifier: 0; one, two or four bytes
  // Encode returns its length. DecodeFrom reads the ByteSize bytes after the descriptor.
  int Encode(int64_t baseTS, char* buf) const;
  static uint32_t ByteSize(uint8_t descriptor);
  void DecodeFrom(int64_t baseTS, uint8_t descriptor, const char* fields, int32_t mergeSeq);

 private:
  static int Cmp(int64_t a, int64_t b) { return (a > b) - (a < b); }

  int64_t entryTS_ = 0;
  int64_t cellTS_ = 0;
  uint32_t msUniq_ = 0;
  int32_t mergeSeq_ = 0;
  bool isInitialized_ = false;
};

}  // namespace vekt::fs
