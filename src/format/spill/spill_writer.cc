/*
 * Lays out one spill for writing in a chain of small steps that share spillEntry_, the current
 * offsets and nextState_. Init sizes the index area, builds the bloom filter and chooses between
 * appending and a new file; UpdateSpillFid then fills the map entry's fixed fields.
 * GetNextWriteRegion runs one step per call, and the steps set nextState_ to move on. Family data
 * comes first because the map entry records its offsets, and the header in turn records the
 * entry's size. CheckFileEntry rehearses the same helpers on a scratch entry, so a spill that
 * cannot be completed is refused early. A refusal stays in error_ until the next Init.
 */
#include "format/spill/spill_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/check.h"
#include "format/spill/family_info.h"
#include "format/spill/spill.h"
#include "format/spill/spill_map_entry.h"
#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

constexpr uint32_t kIndexAreaEnd = 0x80000;    // where family data starts, and appends end
constexpr uint32_t kAppendDataEnd = 0x400000;  // appended family data ends at or below
// Comes to 12 + 2016 = 2028 bytes. The map entry's size is not known while the index area is being
// planned, so its whole buffer is counted.
constexpr uint32_t kHeaderReserve = SpillHeader::kSize + SpillWriter::kSmeBufSize;
constexpr size_t kBloomInEntry = 1000;
constexpr size_t kMaxEntryWithBloom = 2015;
constexpr uint32_t kNoCompression = FCT_OFF;

// The mask works because the unit is a power of two. A multiple stays as it is: 8192 gives 8192,
// 8193 gives 16384 and 0 gives 0.
uint64_t Ceil8K(uint64_t x) { return (x + 8191) & ~uint64_t{8191}; }
uint64_t Ceil64K(uint64_t x) { return (x + 65535) & ~uint64_t{65535}; }

// Lets the steps trace a file id without a null test while the file is still unnamed.
const FidMsg& FidOrEmpty(const FidMsg* fid) {
  return fid != nullptr ? *fid : FidMsg::default_instance();
}

}  // namespace

// Writes field by field instead of copying the struct, whose in-memory padding differs. The layout
// is 4 + 4 + 1 + 2 bytes and a zero byte, 12 in all, which puts smeSize at the odd offset 9.
void SpillHeader::EncodeTo(char* to) const {
  StoreLittleEndian(to, magic);
  StoreLittleEndian(to + 4, keyIndexLength);
  to[8] = static_cast<char>(spillIndex);
  StoreLittleEndian(to + 9, smeSize);
  to[11] = 0;
}

// The filter buffer is allocated once at its largest size and left uninitialized; Init clears the
// part that the current spill uses.
SpillWriter::SpillWriter()
    : spillEntry_(std::make_unique<SpillMapEntry>()),
      spillEntryExtn_(std::make_unique<SpillMapEntry>()),
      bloomBuf_(std::make_unique_for_overwrite<char[]>(kMaxBloomLen)) {}

SpillWriter::~SpillWriter() { FreeMem(); }

// Maps the writer's position i to a schema family through the family id. With client compression
// it returns before that lookup, so a family missing from the schema gives EINVAL only without
// client compression.
int SpillWriter::Compression(int i, bool* canCompress, uint8_t* type) const {
  *canCompress = false;
  *type = 0;
  const TableSchemaBase* schema = spill_->GetSchema();
  if (schema->ClientCompression()) return 0;
  const SpillFamilySchema* family = schema->FindFamily(spill_->GetFamilyWriter(i)->id);
  if (family == nullptr) return EINVAL;
  if (family->compression && *family->compression != kNoCompression) {
    *canCompress = true;
    *type = static_cast<uint8_t>(*family->compression);
  }
  return 0;
}

// Clears the entry first, so families added earlier are gone and have to be added again
// afterwards.
void SpillWriter::FillEntry(const FidMsg& fid, SpillMapEntry* entry) const {
  entry->Clear();
  *entry->mutable_fid() = fid;
  entry->set_bloombitsperkey(bloomBitsPerKey_);
  entry->set_keyidxoffset(keyIndexOffset_);
  entry->set_keyidxlength(keyIndexSize_);
  entry->set_ldbidxlength(ldbTable_->GetLDBIndexLength());
  entry->set_keyidxfmtversion(spill_->GetFmtVersion());
  if (isSortedBucket_) {
    entry->set_bloomlength(bloomLen_);
    // Provisional: families and uuid are still to come and will lengthen the entry. Setting the
    // field now makes later size measurements count it; CompleteFileEntry puts in the final
    // offset.
    entry->set_bloomoffset(
        static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_ + entry->ByteSizeLong()));
  }
  if (spill_->isBucketBackedSpill()) {
    *entry->mutable_backingbucketfid() = spill_->backingBucketFid();
  }
  // A negative sequence means there is none, and the field is then left out.
  if (spill_->MaxRunnelSeq() >= 0) entry->set_maxrunnelseq(spill_->MaxRunnelSeq());
  if (spill_->HasRowMetaInfo()) {
    entry->set_hasrowmetainfo(true);
    entry->set_basetime(spill_->BaseTime());
  }
}

// Shared by the rehearsal in PlanFamilies and the real walk in FamilyRegion, so both reach the
// same offsets. It changes no member. On an error the half-filled family stays in the entry, which
// must then not be used.
int SpillWriter::AddFamilyEntry(uint32_t i, uint64_t cfOffset, SpillMapEntry* entry,
                                FamilyPlace* place) const {
  const FidMsg& fid = entry->fid();
  const FamilyWriter* fw = spill_->GetFamilyWriter(static_cast<int>(i));
  *place = FamilyPlace{.offset = cfOffset, .next = cfOffset};
  SpillMapEntry::FamilyEntry* family = entry->add_families();
  family->set_id(fw->id);
  if (spill_->GetFmtVersion() > 0) {
    const FamilyInfoBuilder::Info* fi =
        familyInfoBuilder_ != nullptr ? familyInfoBuilder_->Get(fw->id) : nullptr;
    // An empty or reversed range is no time range: a family with data has cells.
    if (fi == nullptr || fi->timeRange.mints_ > fi->timeRange.maxts_) {
      VEKT_TRACE(DB, Err, "No time range for famId %d of spill %u.%u.%u", fw->id, fid.cid(),
                 fid.cinum(), fid.uniq());
      return EINVAL;
    }
    family->mutable_timerange()->set_mints(fi->timeRange.mints_);
    family->mutable_timerange()->set_maxts(fi->timeRange.maxts_);
  }
  // The data already lies in the backing bucket, so the entry points there. The place keeps length
  // 0, which tells the callers that there is no region to write and that the offset does not move.
  if (spill_->isBucketBackedSpill()) {
    family->set_offset(static_cast<uint32_t>(fw->bstartOffset));
    family->set_length(static_cast<uint32_t>(fw->sz));
    return 0;
  }
  place->length = fw->fiov.CurrentOffset();
  if (place->length == 0) return 0;

  if (const int err = Compression(i, &place->canCompress, &place->compressorType); err != 0) {
    VEKT_TRACE(DB, Err, "The schema has no family %d for spill %u.%u.%u", fw->id, fid.cid(),
               fid.cinum(), fid.uniq());
    return err;
  }
  // Compressible data starts and ends on 64 KiB boundaries. With cfOffset 600000 and length 100000
  // it starts at 655360, ends at 755360, and the next family may start at 786432. Data that is not
  // compressed starts right at cfOffset and gets no padding.
  if (place->canCompress) place->offset = Ceil64K(cfOffset);
  const uint64_t end = place->offset + place->length;
  // The limit is tested on the padded end, so the callers can narrow offset, length and next to 32
  // bits without loss. A padded end of exactly 4 GiB is already refused.
  place->next = place->canCompress ? Ceil64K(end) : end;
  // Offsets in the file are 32-bit.
  if (place->next > UINT32_MAX) {
    VEKT_TRACE(DB, Err, "SpillWrite: family %d of spill %u.%u.%u would end past 4 GiB", fw->id,
               fid.cid(), fid.cinum(), fid.uniq());
    return EFBIG;
  }
  family->set_offset(static_cast<uint32_t>(place->offset));
  family->set_length(static_cast<uint32_t>(place->length));
  return 0;
}

// Walks the families as FamilyRegion does, but hands out nothing. The end it reports leaves out
// the padding behind the last family, while padding between families is included.
int SpillWriter::PlanFamilies(uint64_t cfOffset, SpillMapEntry* entry, uint64_t* dataEnd) const {
  *dataEnd = cfOffset;
  for (uint32_t i = 0; i < static_cast<uint32_t>(spill_->GetNumFamilies()); ++i) {
    if (spill_->GetFamilyWriter(static_cast<int>(i))->sz == 0) continue;
    FamilyPlace place;
    if (const int err = AddFamilyEntry(i, cfOffset, entry, &place); err != 0) return err;
    if (place.length == 0) continue;
    *dataEnd = place.offset + place.length;
    cfOffset = place.next;
  }
  return 0;
}

// The order matters: localizing and the uuid can change the entry's size, so it is measured after
// them. For a sorted bucket the filter follows the entry directly: key index offset 12, key index
// of 5000 bytes and entry of 300 bytes put it at 5312.
size_t SpillWriter::CompleteFileEntry(SpillMapEntry* entry) const {
  if (shouldLocalizeSpillMapEntry_ && segFid_ != nullptr) {
    LocalizeSpillMapEntry(entry, *entry, segFid_->cid());
  }
  if (uuid_ != nullptr && !uuid_->empty()) entry->set_uuid(uuid_->data(), uuid_->size());
  size_t size = entry->ByteSizeLong();
  if (isSortedBucket_) {
    LocalizeSpillMapEntry(entry, *entry, entry->fid().cid());
    size = entry->ByteSizeLong();
    // Its fixed width keeps the size.
    entry->set_bloomoffset(static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_ + size));
  }
  return size;
}

int SpillWriter::CheckFileEntry(const FidMsg* fid) const {
  // A scratch entry keeps spillEntry_ untouched; otherwise FamilyRegion would add the families a
  // second time.
  SpillMapEntry entry;
  FillEntry(fid != nullptr ? *fid : FidMsg::default_instance(), &entry);
  uint64_t dataEnd = 0;
  if (const int err = PlanFamilies(cfOffset_, &entry, &dataEnd); err != 0) return err;
  size_t size = CompleteFileEntry(&entry);
  if (fid == nullptr) {
    // No file yet: the least that any file id takes.
    entry.mutable_fid()->Clear();
    size = entry.ByteSizeLong();
  }
  // Without a spill header the entry is not written into the file, so its size has no limit here.
  // Family errors have been returned by this point in either case.
  if (!addSpillHeader_ || size <= kSmeBufSize) return 0;
  VEKT_TRACE(DB, Err, "Spill %u of %d families needs a map entry of %d bytes, beyond %u", spillId_,
             spill_->GetNumFamilies(), size, kSmeBufSize);
  return EOVERFLOW;
}

int SpillWriter::Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
                      const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
                      FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
                      bool shouldLocalizeSpillMapEntry, bool isSortedBucket, const StringRef* uuid,
                      bool* createNewSpill) {
  if (segFid != nullptr) {
    VEKT_TRACE(DB, Debug, "Init writing the spill for segfid %u.%u.%u, spillId %u", segFid->cid(),
               segFid->cinum(), segFid->uniq(), spillId);
  }
  // Has to come before ldbWriterInitDone_ is reset below, since that flag tells FreeMem whether
  // the table writer of a previous spill still needs releasing.
  FreeMem();
  spill_ = spill;
  addSpillHeader_ = addSpillHeader;
  segFid_ = segFid;
  spillId_ = spillId;
  familyInfoBuilder_ = familyInfoBuilder;
  canSplitSpillMapEntry_ = canSplitSpillMapEntry;
  shouldLocalizeSpillMapEntry_ = shouldLocalizeSpillMapEntry;
  isSortedBucket_ = isSortedBucket;
  uuid_ = uuid;
  spillFid_ = nullptr;
  *createNewSpill = true;
  state_ = nextState_ = StateUpdateSpillFid;
  canCompress_ = false;
  compressorType_ = 0;
  ldbWriteDone_ = false;
  spillEntryExtnValid_ = false;
  ldbWriterInitDone_ = false;
  error_ = 0;
  spillUsage_.Reset();
  spillEntry_->Clear();
  spillEntryExtn_->Clear();
  spillHdr_ = SpillHeader();

  const uint64_t n = static_cast<uint64_t>(std::max(spill_->NumKeys(), 0));
  // Seven bits per key, rounded down to bytes and clamped. 600000 keys would need 525000 bytes and
  // get 524288, so beyond that point the keys share fewer bits than bloomBitsPerKey_ says.
  if (isSortedBucket_) {
    bloomBitsPerKey_ = 7;
    bloomLen_ = static_cast<uint32_t>(std::clamp<uint64_t>(7 * n / 8, kMinBloomLen, kMaxBloomLen));
  } else {
    // The filter has a fixed length here, so the bits per key shrink as keys are added: 1000 keys
    // give 8, and more than 8000 give 0. The lower bound of 1 avoids dividing by zero for an empty
    // spill.
    bloomBitsPerKey_ = static_cast<int>(8000 / std::max<uint64_t>(n, 1));
    bloomLen_ = kMinBloomLen;
  }
  // Finished first: a deferred key index sets the keys' hashes as it is built.
  ldbTable_ = spill_->FinishedKeyIndex();
  // The buffer may hold the bits of an earlier spill, or nothing defined on first use, and adding
  // hashes does not clear old bits.
  memset(bloomBuf_.get(), 0, bloomLen_);
  bloom_.Init(bloomBuf_.get(), bloomLen_, bloomBitsPerKey_);
  if (!isSortedBucket_ && bloom_.Probes() == 1) {
    // The spill has set these bits as its rows finished.
    static_assert(kMinBloomLen == BloomFilter::kEntryLength);
    memcpy(bloomBuf_.get(), spill_->FirstProbes(), bloomLen_);
  } else {
    for (const IdxEntry* entry = spill_->GetFirstEntry(); entry != nullptr; entry = entry->next) {
      bloom_.AddHash(entry->hash);
    }
  }
  // This narrowing is vouched for by the 64-bit test that follows, so the sizes must not be used
  // before it.
  keyIndexSize_ = keyIndexSizeWithHeader_ = static_cast<uint32_t>(ldbTable_->Length());
  // Offsets in the file are 32-bit, those of the key index's blocks and of the family data behind
  // it too.
  const uint64_t indexArea = ldbTable_->Length() + kHeaderReserve + bloomLen_;
  // Counts the header reserve and the filter even if this spill has neither, which makes it an
  // upper bound. It is rounded to 64 KiB because cfOffset_ may be set to that rounded value
  // further down.
  if (Ceil64K(indexArea) > UINT32_MAX) {
    VEKT_TRACE(DB, Err, "Spill %u of %d rows has a key index past 4 GiB", spillId,
               spill_->NumKeys());
    error_ = EFBIG;
    return error_;
  }

  spillHdrSize_ = 0;
  if (addSpillHeader_) {
    spillHdrSize_ = SpillHeader::kSize;
    keyIndexSizeWithHeader_ += kHeaderReserve;
  }
  if (isSortedBucket_) keyIndexSizeWithHeader_ += bloomLen_;

  // Appending needs an old file in the segment's cid and room for the new index area below 512
  // KiB. An old index ending at 100000 rounds up to 106496, which leaves 417792 bytes for the new
  // one.
  bool append = oldSpillFid != nullptr && segFid != nullptr && spillId != 1 &&
                oldSpillFid->cid() == segFid->cid() &&
                Ceil8K(oldKeyIdxEnd) + keyIndexSizeWithHeader_ <= kIndexAreaEnd;
  if (append) {
    // Where the family regions would end behind the old data, padding included.
    SpillMapEntry scratch;
    uint64_t dataEnd = 0;
    // A family error here only rules out appending; the check for a new file below meets it again
    // and reports it. Leaving the last padding out of dataEnd is harmless, since the limit is
    // itself a multiple of 64 KiB and rounding up cannot pass it.
    append =
        PlanFamilies(oldCFEnd == 0 ? kIndexAreaEnd : Ceil64K(oldCFEnd), &scratch, &dataEnd) == 0 &&
        dataEnd <= kAppendDataEnd;
  }
  if (append) {
    *createNewSpill = false;
    // Keeps room for the header in front, so that the header itself starts on the 8 KiB boundary.
    keyIndexOffset_ = static_cast<uint32_t>(Ceil8K(oldKeyIdxEnd)) + spillHdrSize_;
    cfOffset_ = oldCFEnd == 0 ? kIndexAreaEnd : static_cast<uint32_t>(Ceil64K(oldCFEnd));
    // An appended spill's file is known already, so it is named here. The call returns nothing,
    // and a refusal shows up in error_.
    UpdateSpillFid(oldSpillFid);
    return error_;
  }
  keyIndexOffset_ = spillHdrSize_;
  // Family data normally starts at 512 KiB. A larger index area pushes it back: 600000 bytes move
  // the start to 655360.
  cfOffset_ =
      static_cast<uint32_t>(std::max<uint64_t>(kIndexAreaEnd, Ceil64K(keyIndexSizeWithHeader_)));
  // Nothing of the new file is known yet: refused here when no file id could make it fit, and
  // tested exactly once the file is named.
  error_ = CheckFileEntry(nullptr);
  return error_;
}

// Keeps the pointer, not a copy, so the file id must outlive the region calls that follow. After a
// refused Init it does nothing, and the earlier error stands.
void SpillWriter::UpdateSpillFid(const FidMsg* spillFid) {
  VEKT_CHECK(state_ == StateUpdateSpillFid);
  if (error_ != 0) return;
  spillFid_ = spillFid;
  FillEntry(*spillFid, spillEntry_.get());
  familyIdx_ = 0;
  nextState_ = StateGetFamily;
  if (segFid_ != nullptr) {
    VEKT_TRACE(DB, Debug, "Updating the spillfid %u.%u.%u for segfid %u.%u.%u", spillFid->cid(),
               spillFid->cinum(), spillFid->uniq(), segFid_->cid(), segFid_->cinum(),
               segFid_->uniq());
  }
  // The entry as the header region will carry it, so that nothing is handed out for a spill
  // that cannot be completed.
  error_ = CheckFileEntry(spillFid);
}

// Advances to the state chosen by the previous step, then runs it. The caller must stop at
// writeDone: the last step leaves nextState_ alone, so one more call would add the row and block
// counts again.
int SpillWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  if (error_ != 0) return error_;
  state_ = nextState_;
  int err = 0;
  switch (state_) {
    case StateUpdateSpillFid:
    case StateGetFamily:
      err = FamilyRegion(region);
      break;
    case StateGetSpillHeader:
      err = HeaderRegion(region);
      break;
    case StateGetKeyIndex:
      KeyIndexRegion(region);
      break;
    case StateGetSpillMapEntry:
      MapEntryRegion(region);
      break;
    case StateCreateBloomFilterInSortedBucket:
      BloomRegion(region);
      break;
    case StateUpdateSpillMapEntry:
      FinalUpdate(region);
      break;
    default:
      VEKT_CHECK(0);
  }
  error_ = err;
  return err;
}

// Gives one region per call and resumes at familyIdx_. Families without a region are passed over
// within the same call, though one with a nonzero sz still gets its entry. When none are left, a
// zero-length region marks the change to the header step.
int SpillWriter::FamilyRegion(SpillWriteRegion* region) {
  const FidMsg& fid = FidOrEmpty(spillFid_);
  for (; familyIdx_ < static_cast<uint32_t>(spill_->GetNumFamilies()); ++familyIdx_) {
    FamilyWriter* fw = spill_->GetFamilyWriter(static_cast<int>(familyIdx_));
    if (fw->sz == 0) continue;
    FamilyPlace place;
    if (const int err = AddFamilyEntry(familyIdx_, cfOffset_, spillEntry_.get(), &place);
        err != 0) {
      return err;
    }
    const SpillMapEntry::FamilyEntry& family = *spillEntry_->families().rbegin();
    if (family.has_timerange()) {
      VEKT_TRACE(DB, Debug, "Set time range %lld %lld for famId %d %u.%u.%u",
                 family.timerange().mints(), family.timerange().maxts(), fw->id, fid.cid(),
                 fid.cinum(), fid.uniq());
    }
    if (place.length == 0) continue;
    canCompress_ = place.canCompress;
    compressorType_ = place.compressorType;
    cfOffset_ = static_cast<uint32_t>(place.offset);
    nextCfOffset_ = static_cast<uint32_t>(place.next);
    // Zero for uncompressed data. For 100000 bytes starting at 655360 it is 786432 - 755360 =
    // 31072.
    const auto padLen = static_cast<uint32_t>(place.next - place.offset - place.length);
    region->Init(cfOffset_, static_cast<uint32_t>(place.length), padLen, fw->fiov.NVecsUsed(),
                 fw->fiov.vecs(), canCompress_, compressorType_, !canCompress_, false, false);
    VEKT_TRACE(DB, Debug, "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u", fid.cid(),
               fid.cinum(), fid.uniq(), region->offset, region->len, padLen);
    cfOffset_ = nextCfOffset_;
    // The return skips the loop's own increment; without this the next call would add and hand out
    // the same family again.
    ++familyIdx_;
    return 0;
  }
  region->InitZeroLen(true, false);
  canCompress_ = false;
  nextState_ = StateGetSpillHeader;
  VEKT_TRACE(DB, Debug, "SpillWrite: fid %u.%u.%u family write done", fid.cid(), fid.cinum(),
             fid.uniq());
  return 0;
}

// Runs after the last family because the entry must hold their offsets before it can be measured
// and serialized.
int SpillWriter::HeaderRegion(SpillWriteRegion* region) {
  const FidMsg& fid = FidOrEmpty(spillFid_);
  SpillMapEntry& entry = *spillEntry_;
  const size_t smeSize = CompleteFileEntry(&entry);
  // Read only after CompleteFileEntry, which replaces the provisional offset.
  bloomOffset_ = static_cast<uint32_t>(entry.bloomoffset());
  if (addSpillHeader_) {
    // A shortened entry would leave the file unreadable; the family data already handed out
    // belongs to a file that the caller drops.
    if (smeSize > kSmeBufSize) {
      VEKT_TRACE(DB, Err, "SpillWrite: map entry of %d bytes for fid %u.%u.%u passes %u", smeSize,
                 fid.cid(), fid.cinum(), fid.uniq(), kSmeBufSize);
      return EOVERFLOW;
    }
    spillHdr_.Init(spillId_, keyIndexSize_, static_cast<uint16_t>(smeSize));
    // The file's copy is frozen here, although its region goes out after the key index. The usage
    // and filter bytes that FinalUpdate adds later reach only the entry in memory.
    VEKT_CHECK(entry.SerializeToArray(smeBuf_, static_cast<int>(smeSize)));
    spillHdr_.EncodeTo(shBuf_);
    shIov_ = {shBuf_, SpillHeader::kSize};
    region->Init(keyIndexOffset_ - SpillHeader::kSize, SpillHeader::kSize, 0, 1, &shIov_, false, 0,
                 true, false, false);
    VEKT_TRACE(DB, Debug, "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u", fid.cid(),
               fid.cinum(), fid.uniq(), region->offset, region->len);
  } else {
    region->InitZeroLen(false, false);
  }
  region->needFlush = 0;
  region->writeDone = 0;
  // From here on the table writer holds state to release, which the flag below records for
  // FreeMem.
  ldbTableWriter_.Init(ldbTable_, spillFid_, keyIndexOffset_, &idxHandle_);
  ldbWriterInitDone_ = true;
  ldbWriteDone_ = false;
  nextState_ = StateGetKeyIndex;
  return 0;
}

// Passes on the table writer's regions one at a time. Once that writer has finished, an extra call
// gives a zero-length region and moves to the map entry.
void SpillWriter::KeyIndexRegion(SpillWriteRegion* region) {
  const FidMsg& fid = FidOrEmpty(spillFid_);
  if (ldbWriteDone_) {
    region->InitZeroLen(false, false);
    nextState_ = StateGetSpillMapEntry;
    VEKT_TRACE(DB, Debug, "SpillWrite done writing keyindex fid %u.%u.%u", fid.cid(), fid.cinum(),
               fid.uniq());
    return;
  }
  ldbTableWriter_.GetNextWriteRegion(region);
  // The table writer's writeDone ends just the key index. It is saved before being cleared in the
  // region, or the caller would stop before the map entry and filter were out.
  ldbWriteDone_ = region->writeDone != 0;
  region->needFlush = 0;
  region->writeDone = 0;
  VEKT_TRACE(DB, Debug, "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u", fid.cid(),
             fid.cinum(), fid.uniq(), region->offset, region->len, region->padLen);
}

void SpillWriter::MapEntryRegion(SpillWriteRegion* region) {
  const FidMsg& fid = FidOrEmpty(spillFid_);
  if (addSpillHeader_) {
    smeIov_ = {smeBuf_, spillHdr_.smeSize};
    // Follows the key index without a gap, the position from which CompleteFileEntry computed the
    // filter's offset. The bytes sit in a member buffer, so the iovec stays valid after this call.
    region->Init(keyIndexOffset_ + keyIndexSize_, spillHdr_.smeSize, 0, 1, &smeIov_, false, 0, true,
                 false, false);
    VEKT_TRACE(DB, Debug, "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u",
               fid.cid(), fid.cinum(), fid.uniq(), region->offset, region->len, 0);
  } else {
    region->InitZeroLen(false, false);
  }
  nextState_ = StateCreateBloomFilterInSortedBucket;
}

// Only sorted buckets store the whole filter in the file. For other spills the step yields a
// zero-length region.
void SpillWriter::BloomRegion(SpillWriteRegion* region) {
  const FidMsg& fid = FidOrEmpty(spillFid_);
  if (isSortedBucket_) {
    iblIov_ = {bloomBuf_.get(), bloomLen_};
    region->Init(bloomOffset_, bloomLen_, 0, 1, &iblIov_, false, 0, true, true, false);
    VEKT_TRACE(DB, Debug, "BloomWrite: %u.%u.%u off 0x%x len %lu", fid.cid(), fid.cinum(),
               fid.uniq(), bloomOffset_, bloomLen_);
  } else {
    region->InitZeroLen(true, false);
  }
  nextState_ = StateUpdateSpillMapEntry;
}

// Completes the entry in memory once the file's regions have been handed out, and ends the
// sequence.
void SpillWriter::FinalUpdate(SpillWriteRegion* region) {
  spillUsage_.AddNumRows(spill_->NumKeys());
  spillUsage_.AddNumRowsWithDelete(spill_->NumKeysWithDelete());
  spillUsage_.AddNumRowsWithHasDeletes(spill_->NumKeysWithHasDeletes());
  if (spill_->isBucketBackedSpill()) {
    // Counts whole 8 KiB blocks, dropping any remainder: 20000 bytes count as 2. A spill without a
    // backing bucket adds no physical blocks here; the caller can report them through
    // AddSpillUsageNumBlocks.
    spillUsage_.AddNumBlocks(static_cast<int64_t>(spill_->BucketLogicalSize() / 8192),
                             static_cast<int64_t>(spill_->BucketPhysicalSize() / 8192));
  } else if (spill_->LogicalSizeDelta() != 0) {
    spillUsage_.AddNumBlocks(static_cast<int64_t>(spill_->LogicalSizeDelta() / 8192), 0);
  }
  SpillMapEntry& entry = *spillEntry_;
  entry.clear_usage();
  spillUsage_.CopyTo(entry.mutable_usage(), false);

  const size_t size = entry.ByteSizeLong();
  // The size includes the usage but not yet the filter. An entry of 1015 bytes still takes the
  // 1000 filter bytes, reaching 2015; at 1016 they move to the extension. If splitting is not
  // allowed, the entry takes them whatever its size.
  if (spill_->GetFmtVersion() > 0 && canSplitSpillMapEntry_ &&
      size + kBloomInEntry > kMaxEntryWithBloom) {
    spillEntryExtnValid_ = true;
    SpillMapEntry& extension = *spillEntryExtn_;
    extension.Clear();
    *extension.mutable_fid() = FidOrEmpty(spillFid_);
    extension.set_bloom(bloomBuf_.get(), kBloomInEntry);
    // The main entry was localized in the header step; the extension is built only now and needs
    // the same treatment.
    if (shouldLocalizeSpillMapEntry_ && segFid_ != nullptr) {
      LocalizeSpillMapEntry(&extension, extension, segFid_->cid());
    }
    VEKT_TRACE(DB, Debug, "splitting spillMapEntry %d spillFid %u.%u.%u size %d", spillId_,
               entry.fid().cid(), entry.fid().cinum(), entry.fid().uniq(), size);
  } else {
    entry.set_bloom(bloomBuf_.get(), kBloomInEntry);
  }
  region->InitZeroLen(false, true);
}

// Names the step that ran last, not the one due next. The table is indexed by the enum's values,
// so a new state needs its name at the same position.
const char* SpillWriter::GetState() const {
  static constexpr const char* kNames[] = {
      "StateUpdateSpillFid",     "StateGetFamily",        "StateGetSpillHeader",
      "StateGetKeyIndex",        "StateGetSpillMapEntry", "StateCreateBloomFilterInSortedBucket",
      "StateUpdateSpillMapEntry"};
  const auto i = static_cast<unsigned>(state_);
  return i < std::size(kNames) ? kNames[i] : "Invalid";
}

void SpillWriter::AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks) {
  // AddNumBlocks takes the logical count first, the reverse of this method's parameters.
  spillUsage_.AddNumBlocks(static_cast<int64_t>(numLogicalBlocks),
                           static_cast<int64_t>(numPhysicalBlocks));
}

const SpillMapEntry* SpillWriter::GetSpillMapEntryExtn() const {
  // Null unless FinalUpdate split the entry of the current spill, so an extension left from
  // earlier use is not exposed.
  return spillEntryExtnValid_ ? spillEntryExtn_.get() : nullptr;
}

// Can be called repeatedly: the flag lets the table writer be released once per initialization.
// The key index belongs to the spill, so its pointer is dropped and not deleted. The map entries
// and filter bytes remain readable.
void SpillWriter::FreeMem() {
  if (ldbWriterInitDone_) {
    ldbTableWriter_.FreeMem();
    ldbWriterInitDone_ = false;
  }
  ldbTable_ = nullptr;
}

}  // namespace vekt::fs
