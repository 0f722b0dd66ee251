// The read side of the spill formats: key entries, row meta info, spill map entries and their
// time checks, and the family values of a spill being built.

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/check.h"
#include "format/rowcol/partial_read.h"
#include "format/spill/hinted_search.h"
#include "format/spill/row_meta_info.h"
#include "format/spill/spill.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

// Format 0 is a protobuf message, while 1 and 2 share one binary layout and so one parser.
// `needRowIndex` has no effect on format 0.
bool Spill::ParseKeyEntry(int fmtVersion, StringRef entry, SpillKeyEntryDesc* desc, char* inlineBuf,
                          bool needRowIndex) {
  switch (fmtVersion) {
    case 0:
      return ParseKeyEntryV0(entry, desc, inlineBuf);
    case 1:
    case 2:
      return ParseKeyEntryV2(entry, desc, inlineBuf, needRowIndex);
  }
  VEKT_TRACE(DB, Err, "Invalid fmtversion %d", fmtVersion);
  return false;
}

// Turns the protobuf message into the packed descriptor. All checks come before the first
// SetValue, so a refused entry leaves `desc` and `inlineBuf` untouched.
bool Spill::ParseKeyEntryV0(StringRef entry, SpillKeyEntryDesc* desc, char* inlineBuf) {
  SpillKeyEntry message;
  // ParseFromArray takes an int, so a larger size is refused before the cast could turn it
  // negative.
  if (entry.size() > INT32_MAX ||
      !message.ParseFromArray(entry.data(), static_cast<int>(entry.size()))) {
    VEKT_TRACE(DB, Err, "Invalid key entry");
    return false;
  }
  const int nFam = message.values_size();
  if (nFam > kMaxRowValues || SpillKeyEntryDesc::EstimateSize(nFam) > desc->capacity) {
    VEKT_TRACE(DB, Err, "Invalid key entry: %d values for a descriptor of %d", nFam,
               desc->capacity);
    return false;
  }
  const size_t inlineLen = message.has_inlinevalue() ? message.inlinevalue().size() : 0;
  if (inlineLen > kInlineBufSize) {
    VEKT_TRACE(DB, Err, "Invalid key entry: inline value of %d bytes", inlineLen);
    return false;
  }
  // Each value is read from the descriptor before it is changed, so the caller must have
  // initialised those bytes, as SetSpillIdxEntry does by zeroing its image.
  for (int i = 0; i < nFam; ++i) {
    const SpillKeyEntry::FamilyValue& in = message.values(i);
    // The bit of a row index that format 0 cannot carry is left as it was.
    FamilyValue value = desc->value(i);
    value.id = static_cast<uint32_t>(in.id());
    value.offset = in.offset();
    value.length = in.length();
    value.inlined = in.inlined();
    desc->SetValue(i, value);
  }
  // The header records the inline length although the inline bytes go to `inlineBuf` only; `used`
  // ends with the values.
  desc->SetHeader(nFam, static_cast<uint32_t>(inlineLen));
  desc->used = SpillKeyEntryDesc::EstimateSize(nFam);
  if (inlineLen != 0 && inlineBuf != nullptr) {
    memcpy(inlineBuf, message.inlinevalue().data(), inlineLen);
  }
  return true;
}

// Copies the header and values, then the row-index and meta parts if wanted, closing the gap that
// the inline area leaves. Nothing is written until every check has passed.
bool Spill::ParseKeyEntryV2(StringRef entry, SpillKeyEntryDesc* desc, char* inlineBuf,
                            bool needRowIndex) {
  if (entry.size() <= 15) {
    VEKT_TRACE(DB, Err, "Invalid Key entry of sz %d", entry.size());
    return false;
  }
  // The low 10 bits count the values and the next 10 give the inline length: 0x1403 means 3 values
  // and 5 inline bytes.
  const uint32_t header = LoadLittleEndian<uint32_t>(entry.data());
  const uint32_t nFam = header & 0x3ff;
  const uint32_t inlineLen = header >> 10 & 0x3ff;
  const size_t valuesEnd = SpillKeyEntryDesc::EstimateSize(nFam);
  const size_t need = valuesEnd + inlineLen;
  if (entry.size() < need) {
    VEKT_TRACE(DB, Err, "Invalid Key entry sz %d found, expectedSz at least %d", entry.size(),
               need);
    return false;
  }
  KeyEntryView view;
  if (!view.Parse(entry, true)) {
    VEKT_TRACE(DB, Err, "Invalid Key entry sz %d: %s", entry.size(), view.Error());
    return false;
  }
  // Without `needRowIndex` both parts stay empty, so only the header and values count against the
  // capacity.
  const StringRef rowIndex = needRowIndex ? view.RowIndexPart() : StringRef();
  const StringRef meta = needRowIndex ? view.MetaPart() : StringRef();
  const size_t copied = valuesEnd + rowIndex.size() + meta.size();
  if (copied > desc->capacity || desc->capacity < 16) {
    VEKT_TRACE(DB, Err, "Invalid Key entry sz %d: %d bytes for a descriptor of %d", entry.size(),
               copied, desc->capacity);
    return false;
  }
  memcpy(desc->bytes, entry.data(), valuesEnd);
  if (inlineLen != 0 && inlineBuf != nullptr) {
    memcpy(inlineBuf, view.InlineArea().data(), inlineLen);
  }
  // The tail starts where the inline area stood in the entry, so the copied bytes must later be
  // parsed as having no inline area, as RowMetaInfoRead does.
  char* tail = desc->bytes + valuesEnd;
  if (!rowIndex.empty()) memcpy(tail, rowIndex.data(), rowIndex.size());
  if (!meta.empty()) memcpy(tail + rowIndex.size(), meta.data(), meta.size());
  desc->used = copied;
  return true;
}

bool Spill::RowMetaInfoRead(const SpillKeyEntryDesc& desc, int p, uint64_t baseTime,
                            RowMetaInfo* info) {
  KeyEntryView view;
  // The second argument is false because ParseKeyEntryV2 left the inline area out of the
  // descriptor, though its header still gives that area's length.
  if (!view.Parse(StringRef(desc.bytes, desc.used), false)) {
    VEKT_TRACE(DB, Err, "RowMetaInfo: descriptor of %d bytes: %s", desc.used, view.Error());
    return false;
  }
  // The sign is tested first, since a negative `p` would become a huge number in the unsigned
  // comparison.
  if (p < 0 || static_cast<uint32_t>(p) >= view.nFam()) {
    VEKT_TRACE(DB, Err, "RowMetaInfo: value %d of %d", p, view.nFam());
    return false;
  }
  if (!view.HasMeta()) {
    VEKT_TRACE(DB, Err, "RowMetaInfo: the entry carries none");
    return false;
  }
  const StringRef bytes = view.Meta(p);
  bool parsed = true;
  if (!info->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    VEKT_TRACE(DB, Err, "RowMetaInfo: parse failed.");
    parsed = false;
  }
  // mutable_rih creates the header message if the stored bytes had none, so `info` has one on
  // return even after a failed parse.
  ToAbsoluteRowTimes(baseTime, info->mutable_rih());
  return parsed;
}

// The result points into `entry` and lasts only while its families are left unchanged. A caller
// looking up several families passes the same `hint` each time, starting from 0.
const SpillMapEntry_FamilyEntry* Spill::FindFamilyEntry(const SpillMapEntry& entry, int familyId,
                                                        int* hint) {
  const int i = HintedSearch(entry.families_size(), hint,
                             [&](int k) { return entry.families(k).id() == familyId; });
  return i < 0 ? nullptr : &entry.families(i);
}

namespace {

// Calls `visit` with each time bound whose family both the spill and the read name, and the
// spill's range of that family (the whole int64 range when it has none), until it returns false.
template <typename Visit>
void ForSharedFamilies(const FamilyConstraint* readFamilies, int nReadFamilies,
                       const SpillMapEntry& entry, std::vector<TimeConstraint::Info>& infos,
                       Visit visit) {
  // The spill and the read may list their families in different orders, so each list keeps a hint
  // of its own.
  int entryHint = 0;
  int readHint = 0;
  for (TimeConstraint::Info& info : infos) {
    const SpillMapEntry_FamilyEntry* family =
        Spill::FindFamilyEntry(entry, info.familyId, &entryHint);
    if (family == nullptr) continue;
    // A read that names no family shares none with the spill.
    if (HintedSearch(nReadFamilies, &readHint,
                     [&](int k) { return readFamilies[k].familyId == info.familyId; }) < 0) {
      continue;
    }
    if (!visit(info, *family)) return;
  }
}

}  // namespace

// Visits every shared family even after an overlap is found, because each overlapping bound has to
// be updated. Returns false when no family is shared.
bool Spill::CheckOverlapAndUpdateTimeConstraint(const FamilyConstraint* readFamilies,
                                                int nReadFamilies, const SpillMapEntry& entry,
                                                TimeConstraint* tc) {
  bool overlaps = false;
  ForSharedFamilies(
      readFamilies, nReadFamilies, entry, tc->families_,
      [&](TimeConstraint::Info& info, const SpillMapEntry_FamilyEntry& family) {
        // A family without a stored range gets the widest one, so it overlaps any bound whose ends
        // are in order.
        const int64_t mints = family.has_timerange() ? family.timerange().mints() : INT64_MIN;
        const int64_t maxts = family.has_timerange() ? family.timerange().maxts() : INT64_MAX;
        // Both ends are inclusive: a bound of 10 to 20 overlaps a spill range of 20 to 30, but not
        // one of 21 to 30.
        if (info.timeRange.maxts_ < mints || maxts < info.timeRange.mints_) {
          return true;
        }
        // Opening the upper end affects later calls with the same `tc`, so the order in which
        // spills are checked matters. If 10 to 20 meets a spill of 15 to 30, the bound has no
        // upper limit afterwards, and a spill of 40 to 50 then overlaps as well; one of 1 to 5
        // still does not.
        info.timeRange.maxts_ = INT64_MAX;
        info.overlaps = true;
        overlaps = true;
        return true;
      });
  return overlaps;
}

// Expired means that every shared family's newest time lies before the start of its bound. With no
// shared family nothing contradicts that, and the result is true.
bool Spill::CheckExpired(const FamilyConstraint* readFamilies, int nReadFamilies,
                         const SpillMapEntry& entry, const TimeConstraint& tc) {
  // ForSharedFamilies hands out mutable bounds, so it walks a copy and `tc` can stay const.
  std::vector<TimeConstraint::Info> infos = tc.families_;
  bool expired = true;
  ForSharedFamilies(
      readFamilies, nReadFamilies, entry, infos,
      [&](TimeConstraint::Info& info, const SpillMapEntry_FamilyEntry& family) {
        // With a bound starting at 100, a newest time of 99 is expired and 100 is not. A missing
        // range counts as not expired, since its times are unknown.
        if (!family.has_timerange() || family.timerange().maxts() >= info.timeRange.mints_) {
          expired = false;
        }
        // Returning false ends the walk at the first family that is not expired, as the answer can
        // no longer change.
        return expired;
      });
  return expired;
}

void Spill::ComputeTimeRangeForSpillEntries(const SpillMapEntry* entries, int count,
                                            DBTimeRange* range) {
  *range = DBTimeRange();
  // Widens the range over all families of all entries. Families without a range are passed over
  // here, not taken as unbounded as in the overlap check; if none has a range, the default one
  // remains.
  for (int i = 0; i < count; ++i) {
    if (entries[i].isspillempty()) continue;
    for (const SpillMapEntry_FamilyEntry& family : entries[i].families()) {
      if (!family.has_timerange()) continue;
      range->mints_ = std::min(range->mints_, family.timerange().mints());
      range->maxts_ = std::max(range->maxts_, family.timerange().maxts());
    }
  }
}

namespace {

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

}  // namespace

// The main record must be applied before the extension, whose file id is checked against the one
// already in `entry`.
bool FillSpillMapEntry(const KvMsg& record, uint32_t index, SpillMapEntry* entry) {
  const uint32_t k = record.key().intkey();
  constexpr uint32_t kExtension = 1u << 31;
  // For index 5 the main record has key 5 and the extension has key 0x80000005.
  if (index == k) {
    // ParseFromString clears the message first, so reading the main record again drops an
    // extension merged earlier. After a failure the entry's contents are not to be relied on.
    if (!entry->ParseFromString(record.value())) {
      VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: parse failed");
      return false;
    }
    if (!entry->has_fid()) {
      VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: no fid");
      return false;
    }
    for (int i = 0; i < entry->families_size(); ++i) {
      if (!entry->families(i).has_id()) {
        VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return false;
      }
    }
    // Overrides whatever the record stored, and lets the extension pass its emptiness check.
    entry->set_isspillempty(false);
    return true;
  }
  // A record of another index is an ordinary outcome, so it gives false without a trace and leaves
  // `entry` as it was.
  if ((k & kExtension) == 0 || index != (k & ~kExtension)) return false;
  if (entry->isspillempty()) {
    VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: empty spillmap entry has extension");
    return false;
  }
  if (!entry->has_fid()) {
    VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: no fid");
    return false;
  }
  SpillMapEntry extension;
  if (!extension.ParseFromString(record.value())) {
    VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: parse failed for extn entry");
    return false;
  }
  if (!extension.has_fid()) {
    VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: no fid in extn entry");
    return false;
  }
  const FidMsg& ours = entry->fid();
  const FidMsg& theirs = extension.fid();
  if (!SameFid(ours, theirs)) {
    VEKT_TRACE(DB, Err,
               "Invalid SpillMapEntries: fids mismatch smefid %u.%u.%u fid in spill entry "
               "%u.%u.%u",
               theirs.cid(), theirs.cinum(), theirs.uniq(), ours.cid(), ours.cinum(), ours.uniq());
    return false;
  }
  if (!extension.has_bloom()) {
    VEKT_TRACE(DB, Err, "Invalid SpillMapEntry: no bloom in extn entry");
    return false;
  }
  // Merging overwrites single fields that the extension sets and appends its repeated ones, so
  // applying one extension twice would duplicate any repeated elements. The file id was found
  // equal above and keeps its value.
  entry->MergeFrom(extension);
  VEKT_TRACE(DB, Debug, "merging spillMapEntry %d spillFid %u.%u.%u", index, ours.cid(),
             ours.cinum(), ours.uniq());
  return true;
}

// Starts the walk of a row, and may be called again for the next one. The iterator keeps the
// pointers it is given, so the spill, entry, buffer and length must outlive its use.
void SpillKeyFamilyDataIterator::SetSpillIdxEntry(const Spill* spill, const IdxEntry* entry,
                                                  char** buf, uint32_t* bufLen) {
  spill_ = spill;
  idxEntry_ = entry;
  familyIndex_ = 0;
  buf_ = buf;
  bufLen_ = bufLen;
  // The spill made the entry itself, so it parses.
  if (spill->GetFmtVersion() != 0) {
    VEKT_CHECK(entry_.Parse(entry->data, true));
    return;
  }
  // Rebuilds a format-0 entry as header, values and inline area, so that GetNext needs to handle
  // one layout only.
  SpillKeyEntryDesc desc{.bytes = image_, .capacity = sizeof(image_)};
  // Format 0 has no row-index bits; the parser leaves them as they were.
  memset(image_, 0, SpillKeyEntryDesc::EstimateSize(kMaxRowValues));
  // The inline bytes need a buffer of their own first, as their place in the image depends on the
  // value count, which is known only after parsing.
  char inlineArea[kInlineBufSize];
  VEKT_CHECK(Spill::ParseKeyEntryV0(entry->data, &desc, inlineArea));
  const size_t valuesEnd = SpillKeyEntryDesc::EstimateSize(static_cast<int>(desc.nFam()));
  memcpy(image_ + valuesEnd, inlineArea, desc.inlineBufLen());
  VEKT_CHECK(entry_.Parse(StringRef(image_, valuesEnd + desc.inlineBufLen()), true));
}

// Copies the next value into the shared buffer. The returned `value` points there, so the
// following call may overwrite or free it.
bool SpillKeyFamilyDataIterator::GetNext(uint32_t* familyId, StringRef* value) {
  // The breach's text is spelt as it has always been.
  // clang-format off
  VEKT_CHECK((int) familyIndex_ <= spill_->nFamilies_);
  // clang-format on
  const KeyEntryView& view = entry_;
  if (familyIndex_ == view.nFam()) return false;
  const FamilyValue family = view.value(familyIndex_);
  *familyId = family.id;
  // A 5000-byte value replaces a 4096-byte buffer with one of 10000. The doubling is done in 64
  // bits and capped, so a value above 2 GiB cannot wrap to a small size.
  if (*bufLen_ < family.length) {
    delete[] * buf_;
    // Twice the value, as far as the capacity counts.
    *bufLen_ = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{family.length}, UINT32_MAX));
    *buf_ = new char[*bufLen_];
  }
  if (family.inlined) {
    const StringRef inlineArea = view.InlineArea();
    // Subtracting rather than adding offset and length avoids overflow. In an area of 10 bytes,
    // offset 8 with length 3 fails because only 2 bytes remain.
    VEKT_CHECK(family.offset <= inlineArea.size() &&
               family.length <= inlineArea.size() - family.offset);
    memcpy(*buf_, inlineArea.data() + family.offset, family.length);
  } else {
    // For a value that is not inlined, the offset counts from the start of its family's data
    // stream.
    const FamilyWriter* fw = spill_->FindFamilyWriter(static_cast<int32_t>(family.id));
    VEKT_CHECK(fw);
    fw->fiov.CopyOut(family.offset, *buf_, family.length);
  }
  ++familyIndex_;
  *value = StringRef(*buf_, family.length);
  return true;
}

// The first row is taken here, so an iterator made on a spill without rows stays at its end even
// if rows are added later.
SpillDataIterator::SpillDataIterator(const Spill* spill)
    : spill_(spill), next_(spill->GetFirstEntry()) {}

bool SpillDataIterator::GetNext(StringRef* key, SpillKeyFamilyDataIterator* families) {
  if (next_ == nullptr) return false;
  *key = next_->key;
  // Passes the addresses of this object's own buffer members, so `families` must not be used after
  // this iterator is gone, and values of an earlier row do not survive reads from the next.
  families->SetSpillIdxEntry(spill_, next_, &buf_, &bufLen_);
  next_ = next_->next;
  return true;
}

// May be called before the destructor calls it again, as deleting null does nothing. The zero
// length makes the next value that has bytes allocate a new buffer.
void SpillDataIterator::ReleaseMem() {
  delete[] buf_;
  buf_ = nullptr;
  bufLen_ = 0;
}

}  // namespace vekt::fs
