/*
 * Gathers a spill's rows in memory: values go to their family's stream or into the row's key
 * entry, which records where each one is. A row runs from StartRow through the AddData calls to
 * FinishRow, or goes through AddRowAt in one call. FinishRow settles the small values still
 * parked, encodes the key entry, feeds the bloom probes and the key index unless that is deferred,
 * and links the entry into a list. FinishedKeyIndex closes the index, after which no row is
 * accepted. Rows must arrive in increasing key order, as nothing here sorts them.
 */
#include "format/spill/spill.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/check.h"
#include "base/clock.h"
#include "format/document/row_index.h"
#include "format/rowcol/decoder.h"
#include "format/spill/key_index/block_builder.h"
#include "format/spill/key_index/coding.h"
#include "format/spill/key_index/short_copy.h"
#include "format/spill/key_index/table_builder.h"
#include "format/spill/row_meta_info.h"
#include "format/switches.h"
#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

// The longest value that is tried for the inline area although its family is not in memory.
constexpr uint32_t kMaxAutoInlineValue = 32;
// The chunk size of the row index and meta info streams, which hold the bytes of one value and are
// emptied as the key entry is made.
constexpr uint64_t kScratchChunk = 512;
constexpr uint32_t kKeyIndexBlockSize = 8192;

}  // namespace

Spill::Spill(const int32_t* familyIds, int32_t nFamilyIds, const TableSchemaBase* schema,
             bool spillV2FormatEnabled, const FidMsg* backingBucketFid, bool isJson)
    : nFamilies_(nFamilyIds),
      keyIndex_(std::make_unique<LDBTableBuilder>(kKeyIndexBlockSize)),
      v0EntryData_(std::make_unique<SpillKeyEntry>()),
      schema_(schema),
      fmtVersion_(spillV2FormatEnabled ? 2 : 0),
      baseTime_(CurrentTimeMillis()),
      isJson_(isJson) {
  VEKT_CHECK(nFamilies_ >= 0 && nFamilies_ <= kMaxFamilies);
  firstProbes_.Init(firstProbeBits_, sizeof(firstProbeBits_), 0);
  families_ = std::make_unique<FamilyWriter[]>(nFamilies_);
  familyOrder_.reserve(nFamilies_);
  for (int i = 0; i < nFamilies_; ++i) {
    families_[i].id = familyIds[i];
    // Pairs of id and position, sorted below by id, so that a value's family is found by binary
    // search.
    familyOrder_.emplace_back(familyIds[i], i);
    // A family the schema does not know is taken as one that is not in memory.
    const SpillFamilySchema* family = schema_->FindFamily(familyIds[i]);
    if (family != nullptr && family->inMemory) inMemMask_.set(i);
  }
  // An id listed twice is found at its first position.
  std::sort(familyOrder_.begin(), familyOrder_.end());
  if (backingBucketFid != nullptr) {
    backingBucketFid_ = *backingBucketFid;
    isBucketBackedSpill_ = true;
  }
}

// The table builder's destructor checks that Finish has run, so it must run here if
// FinishedKeyIndex did not.
Spill::~Spill() {
  // A spill that was never written still closes its blocks.
  if (!keyIndexFinished_) keyIndex_->Finish();
}

void Spill::DeferKeyIndex() {
  // A row finished earlier would already be in the index, and the walk in FinishedKeyIndex would
  // add it a second time.
  VEKT_CHECK(nKeys_ == 0 && !keyIndexFinished_);
  keyIndexDeferred_ = true;
}

// May be called again: the flag keeps the builder's Finish, which is allowed once, from running
// twice.
LDBTableBuilder* Spill::FinishedKeyIndex() {
  if (!keyIndexFinished_) {
    if (keyIndexDeferred_) {
      // What FinishRow would have done, row by row in the same order: the same index and bits.
      for (IdxEntry* entry = firstEntry_; entry != nullptr; entry = entry->next) {
        entry->hash = BloomFilter::Hash(entry->key);
        firstProbes_.AddHash(entry->hash);
        keyIndex_->Add(entry->key, entry->data);
      }
    }
    keyIndex_->Finish();
    keyIndexFinished_ = true;
  }
  return keyIndex_.get();
}

void Spill::StartRow(StringRef key) { StartRowHere(key); }

[[gnu::always_inline]] inline void Spill::StartRowHere(StringRef key) {
  // Once handed out, the key index and the family streams are the writer's to read: a row is
  // refused before any of its bytes reach them.
  VEKT_CHECK(!keyIndexFinished_);
  // The row's entry and its key in one piece. A row that ended without values left its entry.
  const size_t keyBytes = key.empty() ? 0 : key.size() + 1;
  char* copy = nullptr;
  if (curEntry_ == nullptr) {
    // One allocation holds the entry, the key right behind it and a zero byte that the key's size
    // does not count.
    char* const at = arena_.AllocateAligned(sizeof(IdxEntry) + keyBytes);
    // Its other fields are set as the row finishes.
    curEntry_ = new (at) IdxEntry;
    if (keyBytes != 0) copy = at + sizeof(IdxEntry);
  } else {
    // The entry left over is reused, so only the new key needs memory.
    copy = arena_.Allocate(keyBytes);
  }
  if (copy != nullptr) {
    CopyShort(copy, key.data(), key.size());
    copy[key.size()] = '\0';
  }
  curEntry_->key = StringRef(copy, key.size());
  // Resetting the counts is enough: the value slots and inline bytes of the row before are
  // overwritten as they are used.
  nValues_ = 0;
  rowFamilies_.reset();
  inlineBufferLen_ = 0;
  autoInlineBufferLen_ = 0;
}

void Spill::StartRow(StringRef key, int64_t runnelSeq) {
  if (runnelSeq > maxRunnelSeq_) maxRunnelSeq_ = runnelSeq;
  StartRow(key);
}

// Gives the first writer with this id, in the order the ids were passed in, or null.
const FamilyWriter* Spill::FindFamilyWriter(int32_t id) const {
  for (int i = 0; i < nFamilies_; ++i) {
    if (families_[i].id == id) return &families_[i];
  }
  return nullptr;
}

// Both are on the path of every value.
[[gnu::always_inline]] inline int Spill::CheckNewValue(int32_t id, size_t length, FamilyWriter** fw,
                                                       int* position) {
  *position = -1;
  // A key entry keeps 30 bits of the id.
  if (id < 0 || id >= 1 << 30 || nValues_ == kMaxRowValues) return EINVAL;
  // The hint remembers where the n-th value of an earlier row found its family. Rows that name the
  // same families in the same order thus skip the search.
  uint16_t& hint = orderHints_[nValues_];
  if (hint < familyOrder_.size() && familyOrder_[hint].first == id) [[likely]] {
    // A hint is only ever the first place of its id, as the search below finds it.
    *position = familyOrder_[hint].second;
  } else {
    // Position −1 sorts before any real one, so the search lands on the first place of the id:
    // among (3,1), (7,0), (7,2), looking for (7,−1) finds (7,0).
    const auto found =
        std::lower_bound(familyOrder_.begin(), familyOrder_.end(), std::pair{id, int32_t{-1}});
    if (found == familyOrder_.end() || found->first != id) return EINVAL;
    *position = found->second;
    hint = static_cast<uint16_t>(found - familyOrder_.begin());
  }
  // A row holds at most one value per family.
  if (rowFamilies_[*position]) return EINVAL;
  *fw = &families_[*position];
  // Offsets and lengths are kept in 32 bits. The length is tested first, so the sum cannot
  // overflow.
  if (length > UINT32_MAX || (*fw)->fiov.CurrentOffset() + length > UINT32_MAX) return EFBIG;
  return 0;
}

[[gnu::always_inline]] inline FamilyValue& Spill::AppendValue(int32_t id, uint32_t length,
                                                              int position) {
  // The position lets the key entry's encoding reach the family's streams without another search.
  valuePositions_[nValues_] = static_cast<uint16_t>(position);
  rowFamilies_[position] = true;
  FamilyValue& value = values_[nValues_++];
  // Assigning the whole value also clears the offset and flags that an earlier row left in this
  // slot.
  value = FamilyValue{.id = static_cast<uint32_t>(id), .length = length};
  return value;
}

// AddData, and AddDataAt with `byPosition`, where `idOrPosition` is the family's position.
template <bool byPosition>
[[gnu::always_inline]] inline int Spill::AddValue(int32_t idOrPosition, StringRef data,
                                                  const RowIndexInfo* rowIdxStruct) {
  // An empty value is accepted but not recorded, whatever its id; a row of nothing else gets no
  // key entry.
  if (data.empty()) return 0;
  FamilyWriter* fw = nullptr;
  int position = 0;
  int32_t id = idOrPosition;
  if constexpr (byPosition) {
    // The position is used as an index right away, so the caller must pass one from 0 to
    // nFamilies_ − 1.
    position = idOrPosition;
    fw = &families_[position];
    id = fw->id;
    // CheckNewValue's checks of all but the family.
    if (id < 0 || id >= 1 << 30 || nValues_ == kMaxRowValues || rowFamilies_[position]) {
      return EINVAL;
    }
    if (data.size() > UINT32_MAX || fw->fiov.CurrentOffset() + data.size() > UINT32_MAX) {
      return EFBIG;
    }
  } else {
    if (const int err = CheckNewValue(id, data.size(), &fw, &position); err != 0) return err;
  }
  const auto length = static_cast<uint32_t>(data.size());
  totCFSize_ += length;
  FamilyValue& value = AppendValue(id, length, position);
  // The family's size counts its inlined values too, so it can exceed the length of its stream.
  fw->sz += length;

  // When the row index is empty or does not serialize, the value is stored as a plain one.
  const bool hasRowIndex = rowIdxStruct != nullptr && serializeRowIndex(fw, rowIdxStruct);
  if (isJson_ && dbRowMetaInfoEnabled.load(std::memory_order_relaxed)) {
    if (rowIdxStruct != nullptr) {
      AddRowMetaInfo(fw, rowIdxStruct->rowIdxHeader);
    } else {
      RowIndexHeader header;
      // A value whose header does not decode has its times taken as 0.
      if (RowColDecoder::DecodeRowIndexHeader(data.data(), length, &header) != 0) header.Clear();
      AddRowMetaInfo(fw, header);
    }
  }

  if (rowIdxStruct != nullptr && hasRowIndex) {
    // A value with a row index goes to the stream even if it is short or its family is in memory.
    value.hasRowIndex = true;
    WriteData(&value, fw, data);
  } else if (inMemMask_[position]) {
    // In-memory families take inline room at once, in the order they are added; what no longer
    // fits goes to the stream.
    if (inlineBufferLen_ + length <= kInlineBufSize) {
      WriteDataInline(&value, data);
    } else {
      WriteData(&value, fw, data);
    }
  } else if (length <= kMaxAutoInlineValue &&
             inlineBufferLen_ + autoInlineBufferLen_ + length <= kInlineBufSize) {
    // The value is only parked: FinishRow places it once the in-memory families have had their
    // turn at the inline area. The offset, 0 or more, marks the family as having one.
    fw->autoInlineOff = static_cast<int32_t>(autoInlineBufferLen_);
    memcpy(autoInlineBuffer_ + autoInlineBufferLen_, data.data(), length);
    autoInlineBufferLen_ += length;
  } else {
    WriteData(&value, fw, data);
    // Values placed by position come row after row from one caller: the room of a next one of
    // the same length is asked for while the rest of this row is done.
    if constexpr (byPosition) fw->fiov.PrefetchRoom(length);
  }
  return 0;
}

int Spill::AddData(int32_t id, StringRef data, const RowIndexInfo* rowIdxStruct) {
  return AddValue<false>(id, data, rowIdxStruct);
}

int Spill::AddDataAt(int32_t position, StringRef data) {
  return AddValue<true>(position, data, nullptr);
}

// Records a value whose bytes already lie in the backing bucket, so nothing is copied. The
// family's size is here the extent from its first value's start to its last one's end, gaps
// included. Values at 100 with 20 bytes and at 150 with 10 give a start of 100, offsets 0 and 50
// and a size of 60.
int Spill::AddDataPointer(int32_t id, uint32_t bucketOff, size_t dataSize) {
  FamilyWriter* fw = nullptr;
  int position = 0;
  if (const int err = CheckNewValue(id, dataSize, &fw, &position); err != 0) return err;
  if (fw->sz != 0) {
    // A family's values come in bucket order, and its extent is held in 32 bits.
    if (bucketOff < fw->bstartOffset || bucketOff + dataSize < fw->bstartOffset + fw->sz) {
      return EINVAL;
    }
    if (bucketOff + dataSize - fw->bstartOffset > UINT32_MAX) return EFBIG;
  }
  uint32_t relative = 0;
  if (fw->sz == 0) {
    fw->bstartOffset = bucketOff;
    fw->sz = dataSize;
  } else {
    relative = static_cast<uint32_t>(bucketOff - fw->bstartOffset);
    fw->sz = bucketOff + dataSize - fw->bstartOffset;
  }
  totCFSize_ += dataSize;
  AppendValue(id, static_cast<uint32_t>(dataSize), position).offset = relative;
  return 0;
}

void Spill::WriteData(FamilyValue* value, FamilyWriter* fw, StringRef data) {
  // Taken before the copy, which moves the stream's end.
  value->offset = static_cast<uint32_t>(fw->fiov.CurrentOffset());
  fw->fiov.CopyIn(data.data(), data.size());
}

void Spill::WriteDataInline(FamilyValue* value, StringRef data) {
  // The offset counts from the start of the row's inline area. The caller has checked that the
  // value fits.
  value->offset = inlineBufferLen_;
  value->inlined = true;
  memcpy(inlineBuffer_ + inlineBufferLen_, data.data(), data.size());
  inlineBufferLen_ += static_cast<uint32_t>(data.size());
}

void Spill::FinishRow(const RowMeta& meta) { FinishRowHere(meta); }

// The values lie `stride` bytes apart, so each may be a member of a larger struct. An error
// returns before the row is finished: it gets no key entry, and the next StartRow reuses its entry
// object.
int Spill::AddRowAt(StringRef key, int n, const uint32_t* positions, const StringRef* values,
                    size_t stride) {
  StartRowHere(key);
  const auto* value = reinterpret_cast<const char*>(values);
  for (int i = 0; i < n; ++i, value += stride) {
    const StringRef data = *reinterpret_cast<const StringRef*>(value);
    if (const int err = AddValue<true>(static_cast<int32_t>(positions[i]), data, nullptr)) {
      return err;
    }
  }
  static constexpr RowMeta kPlainRow{};
  FinishRowHere(kPlainRow);
  return 0;
}

[[gnu::always_inline]] inline void Spill::FinishRowHere(const RowMeta& meta) {
  // Such a row is neither counted nor indexed, and its entry object stays for the next StartRow.
  if (nValues_ == 0) return;
  totKeySize_ += curEntry_->key.size();

  if (autoInlineBufferLen_ > 0) {
    // Parked values are settled in the order of the families' positions, not in the order they
    // were added.
    for (int i = 0; i < nFamilies_; ++i) {
      FamilyWriter& fw = families_[i];
      if (fw.autoInlineOff < 0) continue;
      const uint32_t id = static_cast<uint32_t>(fw.id) & ((1u << 30) - 1);
      for (uint32_t v = 0; v < nValues_; ++v) {
        if (values_[v].id != id) continue;
        const StringRef parked(autoInlineBuffer_ + fw.autoInlineOff, values_[v].length);
        // The room is tested again because in-memory values may have come since. With 10 bytes
        // parked and the inline area filled to 5 bytes short of its size, the parked value goes to
        // the stream.
        if (inlineBufferLen_ + values_[v].length <= kInlineBufSize) {
          WriteDataInline(&values_[v], parked);
        } else {
          WriteData(&values_[v], &fw, parked);
        }
        break;
      }
      // Below 0 means nothing is parked; otherwise the next row would take the old offset for its
      // own.
      fw.autoInlineOff = -1;
    }
  }

  VEKT_CHECK(!keyIndexFinished_);
  if (keyIndexDeferred_) [[unlikely]] {
    // The key entry alone; FinishedKeyIndex hashes and indexes the row.
    if (fmtVersion_ == 0) {
      PrepareKeyEntryV0();
    } else {
      (void)PrepareKeyEntryV2(false);
    }
  } else {
    // Into the key index while the row's bytes are still in the cache.
    curEntry_->hash = BloomFilter::Hash(curEntry_->key);
    firstProbes_.AddHash(curEntry_->hash);
    if (fmtVersion_ == 0) {
      PrepareKeyEntryV0();
      keyIndex_->Add(curEntry_->key, curEntry_->data);
    } else if (!PrepareKeyEntryV2(true)) {
      // The entry lies in the arena, because it has streams or the chunk lacked room for it, so
      // the index takes it by an ordinary add.
      keyIndex_->Add(curEntry_->key, curEntry_->data);
    }
  }

  if (lastEntry_ == nullptr) {
    firstEntry_ = curEntry_;
  } else {
    // Appending at the tail keeps the list in key order, which a deferred index needs when it is
    // built from it.
    lastEntry_->next = curEntry_;
  }
  curEntry_->next = nullptr;
  lastEntry_ = curEntry_;
  // The entry now belongs to the list, and null makes the next StartRow allocate another.
  curEntry_ = nullptr;
  ++nKeys_;
  if (meta.IsDelete()) ++nKeysWithDelete_;
  if (meta.HasDeletes()) ++nKeysWithHasDeletes_;
}

// Encodes the row as a protobuf message. One message object serves every row, so it is cleared
// first.
void Spill::PrepareKeyEntryV0() {
  SpillKeyEntry& message = *v0EntryData_;
  message.Clear();
  for (uint32_t i = 0; i < nValues_; ++i) {
    SpillKeyEntry::FamilyValue* out = message.add_values();
    out->set_id(static_cast<int32_t>(values_[i].id));
    out->set_offset(values_[i].offset);
    out->set_length(values_[i].length);
    out->set_inlined(values_[i].inlined);
    // Format 0 has no place for them.
    FamilyWriter* fw = &families_[valuePositions_[i]];
    fw->rowIndexFiov.ReleaseMem();
    fw->rowMetaInfoFiov.ReleaseMem();
  }
  if (inlineBufferLen_ != 0) message.set_inlinevalue(inlineBuffer_, inlineBufferLen_);
  const std::string bytes = message.SerializeAsString();
  char* entry = arena_.Allocate(bytes.size() + 1);
  memcpy(entry, bytes.data(), bytes.size());
  // The zero byte behind the entry is not part of its size.
  entry[bytes.size()] = '\0';
  curEntry_->data = StringRef(entry, bytes.size());
}

// True means that the entry was written straight into the key index and must not be added again;
// false leaves it in the arena for the caller to add. With streams, the order is: header and
// values, inline area, the lengths of the row indexes, the row indexes, the lengths of the meta
// infos, the meta infos.
[[gnu::always_inline]] inline bool Spill::PrepareKeyEntryV2(bool inPlace) {
  if (!streamsUsed_) {
    // No row index or meta info was ever written: the values and the inline area alone, written
    // straight into the key index where the entry fits the chunk.
    const size_t length = SpillKeyEntryDesc::EstimateSize(nValues_) + inlineBufferLen_;
    // A place given by the index already counts as an added pair, so its bytes must all be filled
    // below.
    char* entry = inPlace ? keyIndex_->AddInPlace(curEntry_->key, length) : nullptr;
    const bool indexed = entry != nullptr;
    if (!indexed) entry = arena_.Allocate(length);
    SpillKeyEntryDesc desc{.bytes = entry, .capacity = length};
    desc.SetHeader(nValues_, inlineBufferLen_);
    for (uint32_t i = 0; i < nValues_; ++i) desc.SetValue(i, values_[i]);
    if (inlineBufferLen_ != 0) {
      memcpy(entry + SpillKeyEntryDesc::EstimateSize(nValues_), inlineBuffer_, inlineBufferLen_);
    }
    // The reference may point into the index's chunk, since written bytes never move there.
    curEntry_->data = StringRef(entry, length);
    return indexed;
  }
  FamilyWriter* writers[kMaxRowValues];
  const bool withMeta = isJson_ && hasRowMetaInfo_;
  size_t length = SpillKeyEntryDesc::EstimateSize(nValues_) + inlineBufferLen_;
  for (uint32_t i = 0; i < nValues_; ++i) {
    writers[i] = &families_[valuePositions_[i]];
    // Each stream costs its bytes and a 4-byte length. A row index of 40 bytes with meta infos of
    // 12 and 9 adds 44 + 16 + 13 = 73.
    if (values_[i].hasRowIndex) length += 4 + writers[i]->rowIndexFiov.CurrentOffset();
    if (withMeta) length += 4 + writers[i]->rowMetaInfoFiov.CurrentOffset();
  }
  char* entry = arena_.Allocate(length);
  SpillKeyEntryDesc desc{.bytes = entry, .capacity = length};
  desc.SetHeader(nValues_, inlineBufferLen_);
  for (uint32_t i = 0; i < nValues_; ++i) desc.SetValue(i, values_[i]);
  char* at = entry + SpillKeyEntryDesc::EstimateSize(nValues_);
  memcpy(at, inlineBuffer_, inlineBufferLen_);
  at += inlineBufferLen_;

  const auto appendStream = [&at](FixedIOVWriter& stream) {
    // The length is read before the release, which sets the stream's offset back to 0.
    const uint64_t n = stream.CurrentOffset();
    stream.CopyOut(0, at, n);
    at += n;
    stream.ReleaseMem();
  };
  // All lengths come before the first row index, and only values flagged as having one get a
  // length.
  for (uint32_t i = 0; i < nValues_; ++i) {
    if (!values_[i].hasRowIndex) continue;
    EncodeFixed32(at, static_cast<uint32_t>(writers[i]->rowIndexFiov.CurrentOffset()));
    at += 4;
  }
  for (uint32_t i = 0; i < nValues_; ++i) {
    if (values_[i].hasRowIndex) appendStream(writers[i]->rowIndexFiov);
    // Does nothing after appendStream; it empties the streams of values without a row index.
    writers[i]->rowIndexFiov.ReleaseMem();
  }
  if (withMeta) {
    for (uint32_t i = 0; i < nValues_; ++i) {
      // Unlike the row indexes, every value gets a length here, 0 if its stream is empty.
      EncodeFixed32(at, static_cast<uint32_t>(writers[i]->rowMetaInfoFiov.CurrentOffset()));
      at += 4;
    }
  }
  for (uint32_t i = 0; i < nValues_; ++i) {
    if (withMeta) appendStream(writers[i]->rowMetaInfoFiov);
    writers[i]->rowMetaInfoFiov.ReleaseMem();
  }
  // The size computed up front and the bytes written must agree; a part added to one has to be
  // added to the other.
  VEKT_CHECK(at == entry + length);
  curEntry_->data = StringRef(entry, length);
  return false;
}

// Writes the header's size, the header and then a block of the entries under their keys. False
// means that the stream holds nothing and the value has no row index.
bool Spill::serializeRowIndex(FamilyWriter* fw, const RowIndexInfo* rowIdxStruct) {
  if (rowIdxStruct == nullptr || rowIdxStruct->rowIdxKeys_.empty()) return false;
  const size_t nKeys = rowIdxStruct->rowIdxKeys_.size();
  streamsUsed_ = true;
  fw->rowIndexFiov.Init(kScratchChunk);
  const size_t headerSize = rowIdxStruct->rowIdxHeader.ByteSizeLong();
  char* header = arena_.Allocate(headerSize);
  if (!rowIdxStruct->rowIdxHeader.SerializeToArray(header, static_cast<int>(headerSize))) {
    VEKT_TRACE(DB, Err, "RowIndex: serialize header failed %d %d", headerSize, nKeys);
    fw->rowIndexFiov.ReleaseMem();
    return false;
  }
  // The size in front tells where the header ends and the block begins.
  PutFixed32(&fw->rowIndexFiov, static_cast<uint32_t>(headerSize));
  fw->rowIndexFiov.CopyIn(header, headerSize);

  LDBBlockBuilder block;
  block.InitBlockBuilder(&fw->rowIndexFiov);
  for (size_t i = 0; i < nKeys; ++i) {
    const RowIndexEntry& entry = *rowIdxStruct->rowIdx_.at(i);
    const size_t entrySize = entry.ByteSizeLong();
    char* bytes = arena_.Allocate(entrySize);
    if (!entry.SerializeToArray(bytes, static_cast<int>(entrySize))) {
      VEKT_TRACE(DB, Err, "RowIndex: serialize failed %d %d %d", i, entrySize, nKeys);
      // The block writes into the stream, so it is closed before the stream is emptied.
      block.Finish(nullptr);
      fw->rowIndexFiov.ReleaseMem();
      return false;
    }
    // Keys and entries are matched by index, so the two lists must run in step.
    block.Add(rowIdxStruct->rowIdxKeys_[i], StringRef(bytes, entrySize));
  }
  const int entries = block.numEntries();
  block.Finish(nullptr);
  VEKT_TRACE(DB, Debug, "Added %d entries to RI of %d to fam %d", entries, nKeys, fw->id);
  return true;
}

void Spill::AddRowMetaInfo(FamilyWriter* fw, const RowIndexHeader& header) {
  RowIndexHeader relative;
  // The times become relative to the moment this spill was created, so the way back needs that
  // same base time.
  ToRelativeRowTimes(header, baseTime_, &relative);
  VEKT_TRACE(DB, Debug, "ByteSize of rih: %d", header.ByteSizeLong());
  VEKT_TRACE(DB, Debug, "ByteSize of modObj: %d", relative.ByteSizeLong());
  serializeRowMetaInfo(fw, &relative);
}

void Spill::serializeRowMetaInfo(FamilyWriter* fw, const RowIndexHeader* rowIdxHeader) {
  VEKT_CHECK(rowIdxHeader);
  RowMetaInfo info;
  *info.mutable_rih() = *rowIdxHeader;
  const size_t size = info.ByteSizeLong();
  streamsUsed_ = true;
  fw->rowMetaInfoFiov.Init(kScratchChunk);
  char* bytes = arena_.Allocate(size);
  if (!info.SerializeToArray(bytes, static_cast<int>(size))) {
    VEKT_TRACE(DB, Err, "RowIndex: serialize misc info failed %d", size);
    // A row index that fails to serialize is dropped, but a failure here fails the check.
    VEKT_CHECK(false);
  }
  fw->rowMetaInfoFiov.CopyIn(bytes, size);
  // From here on, the key entries of a JSON spill in format 2 carry meta info lengths for all
  // their values.
  hasRowMetaInfo_ = true;
}

}  // namespace vekt::fs
