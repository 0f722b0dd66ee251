#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/string_ref.h"
#include "format/rowcol/row_meta.h"
#include "format/spill/bloom_filter.h"
#include "format/spill/key_entry.h"
#include "format/spill/key_index/chunk_pool.h"
#include "format/spill/key_index/fixed_iov_writer.h"
#include "proto/common.pb.h"

namespace vekt::fs {

class KvMsg;
class LDBTableBuilder;
class RowIndexHeader;
class RowIndexInfo;
class RowMetaInfo;
class SpillKeyEntry;
class SpillMapEntry;
class SpillMapEntry_FamilyEntry;
struct FamilyConstraint;

// What a spill needs to know of one family of its table.
struct SpillFamilySchema {
  bool inMemory = false;
  std::optional<uint32_t> compression;  // A FileCompressionType.
};

// The table a spill is built for, as its owner knows it.
class TableSchemaBase {
 public:
  // Null when the table does not know the family.
  virtual const SpillFamilySchema* FindFamily(int32_t famId) const = 0;
  // The caller compressed the values itself, so the file store must not.
  virtual bool ClientCompression() const = 0;
  virtual ~TableSchemaBase() = default;
};

// One finished row: its key and key entry, in the spill's arena or its key index.
struct IdxEntry {
  StringRef key;  // Followed by a NUL that is not counted.
  StringRef data;
  IdxEntry* next;
  uint64_t hash;  // BloomFilter::Hash(key)
};

// One family of a spill: its data stream and the scratch of the current row's value.
struct FamilyWriter {
  int32_t id = 0;
  int32_t autoInlineOff = -1;  // The value parked in the current row, or -1.
  size_t bstartOffset = 0;     // Bucket-backed spills: where the family starts in the bucket.
  size_t sz = 0;               // The bytes of every value added, inlined or not.
  FixedIOVWriter fiov{8192};
  FixedIOVWriter rowIndexFiov;
  FixedIOVWriter rowMetaInfoFiov;
};

// The time bounds of a read, per family.
struct TimeConstraint {
  struct Info {
    int32_t familyId = 0;
    DBTimeRange timeRange;
    bool overlaps = false;
  };

  std::vector<Info> families_;
};

// One sorted run of a tablet's rows, built in memory before a SpillWriter hands it out as a file.
// Rows come in strictly increasing key order: StartRow, AddData per family, FinishRow. Small values
// go into the row's key entry, the others into their family's data stream. One thread at a time;
// nothing changes once it is handed to the writer.
class Spill {
 public:
  static constexpr int kMaxFamilies = 256;

  Spill(const int32_t* familyIds, int32_t nFamilyIds, const TableSchemaBase* schema,
        bool spillV2FormatEnabled, const FidMsg* backingBucketFid, bool isJson);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill();

  void StartRow(StringRef key);
  void StartRow(StringRef key, int64_t runnelSeq);
  // EINVAL for a family the spill lacks or an id beyond 30 bits, a 65th value or a second value
  // of one family in the row; EFBIG when the family's data would pass 4 GiB. A refused value
  // leaves the row as it was. A family's values by pointer come in bucket order: one that starts
  // before the family or ends before its last value is EINVAL.
  [[nodiscard]] int AddData(int32_t id, StringRef data, const RowIndexInfo* rowIdxStruct);
  [[nodiscard]] int AddDataPointer(int32_t id, uint32_t bucketOff, size_t dataSize);
  // AddData without a row index, of the family at `position` of the constructor's list, which the
  // caller has found there: the same checks of the value and the same placing, without looking
  // the family up.
  [[nodiscard]] int AddDataAt(int32_t position, StringRef data);
  void FinishRow(const RowMeta& meta);
  // A whole plain row in one call: StartRow(key), AddDataAt(positions[i], values[i]) for each of
  // the `n` values, FinishRow. A refused value ends it with its error, the row left unfinished as
  // that AddDataAt leaves it. The values lie `stride` bytes apart, so that they may be read where
  // the caller's records hold them, a member each.
  [[nodiscard]] int AddRowAt(StringRef key, int n, const uint32_t* positions,
                             const StringRef* values, size_t stride = sizeof(StringRef));

  size_t Size() const { return totKeySize_ + totCFSize_; }
  size_t CFSize() const { return totCFSize_; }
  int32_t NumKeys() const { return nKeys_; }
  int32_t NumKeysWithDelete() const { return nKeysWithDelete_; }
  int32_t NumKeysWithHasDeletes() const { return nKeysWithHasDeletes_; }
  StringRef FirstKey() const { return firstEntry_->key; }
  StringRef LastKey() const { return lastEntry_->key; }
  // The key index of the rows, built as they are finished; finished itself on the first call,
  // after which no row may be added.
  LDBTableBuilder* FinishedKeyIndex();
  // Leaves the key index and the keys' hashes to FinishedKeyIndex, which then walks the rows,
  // rather than building them as each row finishes: for a spill whose rows come from a thread
  // that should do no more than it must, and is written out by another. Before the first row.
  // The file is the same either way.
  void DeferKeyIndex();
  // A bloom filter of BloomFilter::kEntryLength bytes with one probe a key, of every row; with a
  // deferred key index, once it is finished.
  const char* FirstProbes() const { return firstProbeBits_; }
  const IdxEntry* GetFirstEntry() const { return firstEntry_; }
  const IdxEntry* GetLastEntry() const { return lastEntry_; }
  int32_t GetFmtVersion() const { return fmtVersion_; }
  int32_t GetNumFamilies() const { return nFamilies_; }
  FamilyWriter* GetFamilyWriter(int i) { return &families_[i]; }
  const FamilyWriter* GetFamilyWriter(int i) const { return &families_[i]; }
  // The writer of family `id`, or null.
  const FamilyWriter* FindFamilyWriter(int32_t id) const;
  const TableSchemaBase* GetSchema() const { return schema_; }
  bool isBucketBackedSpill() const { return isBucketBackedSpill_; }
  const FidMsg& backingBucketFid() const { return backingBucketFid_; }
  int64_t MaxRunnelSeq() const { return maxRunnelSeq_; }
  bool HasRowMetaInfo() const { return hasRowMetaInfo_; }
  uint64_t BaseTime() const { return baseTime_; }
  bool IsJson() const { return isJson_; }
  void TransferBucketByteUsage(uint64_t physical, uint64_t logical) {
    bbPhysicalSize_ = physical;
    bbLogicalSize_ = logical;
  }
  void IncrLogicalSizeDelta(uint64_t delta) { ccLogicalSizeDelta_ += delta; }
  uint64_t BucketPhysicalSize() const { return bbPhysicalSize_; }
  uint64_t BucketLogicalSize() const { return bbLogicalSize_; }
  uint64_t LogicalSizeDelta() const { return ccLogicalSizeDelta_; }

  // The readers of the spill formats. Bad stored data gives an ERROR trace and false.
  //
  // Parses a key entry of format 0, 1 or 2 into `desc`, and its inline area into `inlineBuf` (of
  // kInlineBufSize bytes) when one is given. With `needRowIndex`, a format-2 entry's row-index
  // and meta parts follow the values in `desc`; they must fit its capacity.
  static bool ParseKeyEntry(int fmtVersion, StringRef entry, SpillKeyEntryDesc* desc,
                            char* inlineBuf, bool needRowIndex);
  static bool ParseKeyEntryV0(StringRef entry, SpillKeyEntryDesc* desc, char* inlineBuf);
  static bool ParseKeyEntryV2(StringRef entry, SpillKeyEntryDesc* desc, char* inlineBuf,
                              bool needRowIndex);
  // The row meta info of value `p` of a descriptor parsed with its row index, times absolute.
  // False for a descriptor without row meta info, and when the stored message does not parse
  // (its times are made absolute all the same).
  static bool RowMetaInfoRead(const SpillKeyEntryDesc& desc, int p, uint64_t baseTime,
                              RowMetaInfo* info);
  static const SpillMapEntry_FamilyEntry* FindFamilyEntry(const SpillMapEntry& entry, int familyId,
                                                          int* hint);
  // The time checks take part for the families that the read names in `readFamilies`.
  static bool CheckOverlapAndUpdateTimeConstraint(const FamilyConstraint* readFamilies,
                                                  int nReadFamilies, const SpillMapEntry& entry,
                                                  TimeConstraint* tc);
  static bool CheckExpired(const FamilyConstraint* readFamilies, int nReadFamilies,
                           const SpillMapEntry& entry, const TimeConstraint& tc);
  static void ComputeTimeRangeForSpillEntries(const SpillMapEntry* entries, int count,
                                              DBTimeRange* range);

 private:
  friend class SpillKeyFamilyDataIterator;

  // The bodies of StartRow and FinishRow, which AddRowAt runs in line.
  void StartRowHere(StringRef key);
  void FinishRowHere(const RowMeta& meta);
  [[nodiscard]] int CheckNewValue(int32_t id, size_t length, FamilyWriter** fw, int* position);
  FamilyValue& AppendValue(int32_t id, uint32_t length, int position);
  template <bool byPosition>
  int AddValue(int32_t idOrPosition, StringRef data, const RowIndexInfo* rowIdxStruct);
  void WriteData(FamilyValue* value, FamilyWriter* fw, StringRef data);
  void WriteDataInline(FamilyValue* value, StringRef data);
  void PrepareKeyEntryV0();
  // True when the entry was written into the key index, which it may be only `inPlace`.
  bool PrepareKeyEntryV2(bool inPlace);
  bool serializeRowIndex(FamilyWriter* fw, const RowIndexInfo* rowIdxStruct);
  void AddRowMetaInfo(FamilyWriter* fw, const RowIndexHeader& header);
  void serializeRowMetaInfo(FamilyWriter* fw, const RowIndexHeader* header);

  ChunkArena arena_;
  IdxEntry* firstEntry_ = nullptr;
  IdxEntry* lastEntry_ = nullptr;
  int32_t nKeys_ = 0;
  int32_t nKeysWithDelete_ = 0;
  int32_t nKeysWithHasDeletes_ = 0;
  size_t totCFSize_ = 0;
  size_t totKeySize_ = 0;
  std::unique_ptr<FamilyWriter[]> families_;
  int32_t nFamilies_ = 0;
  IdxEntry* curEntry_ = nullptr;
  std::unique_ptr<LDBTableBuilder> keyIndex_;
  bool keyIndexFinished_ = false;
  bool keyIndexDeferred_ = false;
  // The filter of a spill file with more rows than its length has bytes (one probe a key), set
  // as rows finish.
  BloomFilter firstProbes_;
  char firstProbeBits_[BloomFilter::kEntryLength] = {};
  // The row being built; the descriptor's bytes are made from these when it is finished.
  FamilyValue values_[kMaxRowValues];
  uint32_t nValues_ = 0;
  uint16_t valuePositions_[kMaxRowValues];  // Each value's family position.
  std::bitset<kMaxFamilies> rowFamilies_;   // The positions that have a value in the row.
  std::vector<std::pair<int32_t, int32_t>> familyOrder_;  // (id, position), by id
  // Where in familyOrder_ the previous row's value of each number was found: rows tend to give
  // their families in one order.
  uint16_t orderHints_[kMaxRowValues] = {};
  std::unique_ptr<SpillKeyEntry> v0EntryData_;
  char inlineBuffer_[kInlineBufSize];
  uint32_t inlineBufferLen_ = 0;
  char autoInlineBuffer_[kInlineBufSize];
  uint32_t autoInlineBufferLen_ = 0;
  const TableSchemaBase* schema_;
  // Held only in memory: one bit per family position.
  std::bitset<kMaxFamilies> inMemMask_;
  int32_t fmtVersion_;
  FidMsg backingBucketFid_;
  bool isBucketBackedSpill_ = false;
  uint64_t bbPhysicalSize_ = 0;
  uint64_t bbLogicalSize_ = 0;
  int64_t maxRunnelSeq_ = -1;
  bool hasRowMetaInfo_ = false;
  // A family's row-index or meta stream was written to: the key entries take the long way.
  bool streamsUsed_ = false;
  uint64_t ccLogicalSizeDelta_ = 0;
  uint64_t baseTime_;
  bool isJson_;
};

// Rebuilds a spill map entry from its records in the key-value store: the main record of index
// `index`, then its extension (index with bit 31 set), into the same entry. False for a record of
// another index, and with an ERROR trace for a damaged one.
bool FillSpillMapEntry(const KvMsg& record, uint32_t index, SpillMapEntry* entry);

// Walks the family values of one row of a spill being built, of either format, with its data in
// its own buffers. The caller's buffer, an array from new char[], is replaced by one twice a
// value's size when that value does not fit.
class SpillKeyFamilyDataIterator {
 public:
  SpillKeyFamilyDataIterator() = default;
  // It may read from its own copy of the entry.
  SpillKeyFamilyDataIterator(const SpillKeyFamilyDataIterator&) = delete;
  SpillKeyFamilyDataIterator& operator=(const SpillKeyFamilyDataIterator&) = delete;

  void SetSpillIdxEntry(const Spill* spill, const IdxEntry* entry, char** buf, uint32_t* bufLen);
  bool GetNext(uint32_t* familyId, StringRef* value);

 private:
  const Spill* spill_ = nullptr;
  const IdxEntry* idxEntry_ = nullptr;
  uint32_t familyIndex_ = 0;
  char** buf_ = nullptr;
  uint32_t* bufLen_ = nullptr;
  // The row's key entry; a format-0 one is read as the head of a format-2 one in `image_`.
  KeyEntryView entry_;
  char image_[SpillKeyEntryDesc::EstimateSize(kMaxRowValues) + kInlineBufSize];
};

// The rows of a spill in key order, each with a family iterator over one shared buffer.
class SpillDataIterator {
 public:
  explicit SpillDataIterator(const Spill* spill);
  SpillDataIterator(const SpillDataIterator&) = delete;
  SpillDataIterator& operator=(const SpillDataIterator&) = delete;
  ~SpillDataIterator() { ReleaseMem(); }

  bool GetNext(StringRef* key, SpillKeyFamilyDataIterator* families);
  void ReleaseMem();

 private:
  static constexpr uint32_t kFirstBufLen = 4096;

  const Spill* spill_;
  const IdxEntry* next_;
  uint32_t bufLen_ = kFirstBufLen;
  char* buf_ = new char[kFirstBufLen];
};

}  // namespace vekt::fs
