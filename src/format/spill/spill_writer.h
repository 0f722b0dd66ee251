#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "format/spill/bloom_filter.h"
#include "format/spill/key_index/block_builder.h"
#include "format/spill/key_index/table_builder.h"
#include "format/spill/key_index/write_region.h"
#include "format/spill/space_usage.h"

namespace vekt::fs {

class FamilyInfoBuilder;
class FidMsg;
class Spill;
class SpillMapEntry;

// The first 12 bytes of a spill's index area, little-endian.
struct SpillHeader {
  static constexpr uint32_t kMagic = 0x4C495053;  // "SPIL" in file order
  static constexpr size_t kSize = 12;

  void Init(uint32_t spillId, uint32_t keyIndexLengthArg, uint16_t smeSizeArg) {
    magic = kMagic;
    keyIndexLength = keyIndexLengthArg;
    spillIndex = static_cast<uint8_t>(spillId);
    smeSize = smeSizeArg;
  }
  void EncodeTo(char* to) const;

  uint32_t magic = kMagic;
  uint32_t keyIndexLength = 0;
  uint8_t spillIndex = 0;  // the spill id's low 8 bits
  uint16_t smeSize = 0;    // the serialized map entry behind the key index
};

// Turns one finished spill into the regions of a spill file, without doing any I/O:
//
//   0          index area: header (12), key index, map entry (≤ 2016), bloom filter (sorted
//              buckets); an appended spill's lies behind the previous one, within 512 KiB
//   0x80000    family data, one region per family, compressible ones on 64 KiB boundaries
//
// The caller writes each region at its offset, writes out what it gathered at `needFlush`, and
// stops after the region with `writeDone`. One thread at a time. It holds more than 512 KiB.
class SpillWriter {
 public:
  enum SpillWriterState {
    StateUpdateSpillFid = 0,
    StateGetFamily = 1,
    StateGetSpillHeader = 2,
    StateGetKeyIndex = 3,
    StateGetSpillMapEntry = 4,
    StateCreateBloomFilterInSortedBucket = 5,
    StateUpdateSpillMapEntry = 6,
  };
  static constexpr uint32_t kSmeBufSize = 2016;
  static constexpr uint32_t kMaxBloomLen = 524288;
  static constexpr uint32_t kMinBloomLen = BloomFilter::kEntryLength;

  SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter();

  // EOVERFLOW when the spill's map entry cannot fit its place in the file whatever the file's id,
  // EFBIG for a key index past 4 GiB: the spill must then be made smaller. EINVAL and EFBIG as
  // for GetNextWriteRegion. `uuid` must live until the header region is handed out.
  [[nodiscard]] int Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
                         const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
                         FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
                         bool shouldLocalizeSpillMapEntry, bool isSortedBucket,
                         const StringRef* uuid, bool* createNewSpill);
  // Names the file; only between Init and the first region. With this file id the map entry is
  // tested exactly: the first region then gives EOVERFLOW when it does not fit.
  void UpdateSpillFid(const FidMsg* spillFid);
  // EINVAL for a family with data that the schema lacks or that the family information lacks or
  // gives an empty time range, EFBIG for
  // family data that would end past 4 GiB, EOVERFLOW for a map entry beyond its 2016 bytes; the
  // file is then to be dropped. These are found before the first region is handed out, unless
  // the family information changes after UpdateSpillFid.
  [[nodiscard]] int GetNextWriteRegion(SpillWriteRegion* region);
  const char* GetState() const;
  void AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks);

  const SpillMapEntry* GetSpillMapEntry() const { return spillEntry_.get(); }
  const SpillMapEntry* GetSpillMapEntryExtn() const;
  bool GetAddSpillHeader() const { return addSpillHeader_; }
  int GetSpillHeaderSmeSize() const { return spillHdr_.smeSize; }
  const DBSpaceUsage* GetSpillUsage() const { return &spillUsage_; }
  // The bloom filter's bytes and the file offsets that the entry records.
  const char* BloomBytes() const { return bloomBuf_.get(); }
  uint32_t BloomLength() const { return bloomLen_; }
  uint32_t KeyIndexOffset() const { return keyIndexOffset_; }
  const BlockHandle& IndexBlockHandle() const { return idxHandle_; }
  void FreeMem();

 private:
  [[nodiscard]] int FamilyRegion(SpillWriteRegion* region);
  [[nodiscard]] int HeaderRegion(SpillWriteRegion* region);
  void KeyIndexRegion(SpillWriteRegion* region);
  void MapEntryRegion(SpillWriteRegion* region);
  void BloomRegion(SpillWriteRegion* region);
  void FinalUpdate(SpillWriteRegion* region);
  // Whether family `i`'s data may be compressed, and how; EINVAL when the schema lacks it.
  [[nodiscard]] int Compression(int i, bool* canCompress, uint8_t* type) const;
  // Where one family's data goes: `length` 0 for one without a region.
  struct FamilyPlace {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t next = 0;  // Where the next family may start.
    bool canCompress = false;
    uint8_t compressorType = 0;
  };
  // The fields of the entry that UpdateSpillFid sets, for the spill file `fid`.
  void FillEntry(const FidMsg& fid, SpillMapEntry* entry) const;
  // Appends family i's entry and gives where its data goes, the data before it ending at
  // `cfOffset`. EINVAL when the family information or the schema lacks it; EFBIG past 4 GiB.
  [[nodiscard]] int AddFamilyEntry(uint32_t i, uint64_t cfOffset, SpillMapEntry* entry,
                                   FamilyPlace* place) const;
  // Every family's entry from `cfOffset` on, and where the last family's data ends.
  [[nodiscard]] int PlanFamilies(uint64_t cfOffset, SpillMapEntry* entry, uint64_t* dataEnd) const;
  // What the header step does to the entry before it is serialized; gives its size.
  size_t CompleteFileEntry(SpillMapEntry* entry) const;
  // The entry that the header region will carry when the file is `fid` (null: any file), held
  // against its buffer, and the errors of its families.
  [[nodiscard]] int CheckFileEntry(const FidMsg* fid) const;

  const FidMsg* segFid_ = nullptr;
  uint32_t spillId_ = 0;
  FamilyInfoBuilder* familyInfoBuilder_ = nullptr;
  Spill* spill_ = nullptr;
  SpillWriterState state_ = StateUpdateSpillFid;
  SpillWriterState nextState_ = StateUpdateSpillFid;
  const StringRef* uuid_ = nullptr;
  const FidMsg* spillFid_ = nullptr;
  DBSpaceUsage spillUsage_;
  uint32_t familyIdx_ = 0;
  bool canCompress_ = false;
  uint8_t compressorType_ = 0;
  SpillHeader spillHdr_;
  uint32_t spillHdrSize_ = 0;
  bool addSpillHeader_ = false;
  bool spillEntryExtnValid_ = false;
  bool canSplitSpillMapEntry_ = false;
  bool ldbWriterInitDone_ = false;
  bool shouldLocalizeSpillMapEntry_ = false;
  int error_ = 0;  // A refusal that ends the spill.
  std::unique_ptr<SpillMapEntry> spillEntry_;
  std::unique_ptr<SpillMapEntry> spillEntryExtn_;
  std::unique_ptr<char[]> bloomBuf_;
  int bloomBitsPerKey_ = 0;
  BloomFilter bloom_;
  uint32_t bloomOffset_ = 0;
  uint32_t bloomLen_ = 0;
  iovec iblIov_{};
  uint32_t keyIndexOffset_ = 0;
  uint32_t keyIndexSize_ = 0;
  uint32_t keyIndexSizeWithHeader_ = 0;
  uint32_t cfOffset_ = 0;
  uint32_t nextCfOffset_ = 0;
  LDBTableBuilder* ldbTable_ = nullptr;  // The spill's
  LDBTableWriter ldbTableWriter_;
  BlockHandle idxHandle_;
  bool ldbWriteDone_ = false;
  char smeBuf_[kSmeBufSize];
  char shBuf_[SpillHeader::kSize];
  iovec shIov_{};
  iovec smeIov_{};
  bool isSortedBucket_ = false;
};

}  // namespace vekt::fs
