/*
 * Turns the cells of an index put or delete into action bits and side values in one ZSIRowInfo, by
 * matching qualifiers against the column names in the default ZSIDefaults message. AddCell runs
 * once per cell and gathers bits across calls. PopulateZSICheckRowParams reads what those calls
 * left, so it belongs after the last cell and after setGenerateVersionId, whose action bit turns
 * the tag check off.
 */
#include "table/request/zsi_put_info.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/string_ref.h"
#include "proto/zsicommon.pb.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Compares whole byte strings, so a mere prefix of a name is no match. Testing the length first
// keeps memcmp inside both buffers, and a null q is fine when qLen is 0.
bool Matches(const uint8_t* q, size_t qLen, const std::string& name) {
  return qLen == name.size() && (qLen == 0 || std::memcmp(q, name.data(), qLen) == 0);
}

// Numeric values are 8 bytes, big-endian; a shorter value is no value, which the index is then
// not told of.
bool ReadBigEndian64(const std::string& column, const uint8_t* v, size_t vLen, uint64_t* out) {
  // On failure *out is left as it was, so callers look at the result before using it. Bytes past
  // the eighth are ignored.
  if (v == nullptr || vLen < 8) {
    VEKT_TRACE(ZSI, Err, "ZSI: a %s value of %zu bytes is no 8-byte number, ignored",
               column.c_str(), vLen);
    return false;
  }
  uint64_t n = 0;
  // The first byte ends up highest: six zero bytes, then 1 and 2, give 1 * 256 + 2 = 258.
  for (size_t i = 0; i < 8; ++i) n = (n << 8) | v[i];
  *out = n;
  return true;
}

// The leading decimal number of `text`, as strtol reads it, clamped to 32 bits.
int32_t ParseSaturated32(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // n is at most INT32_MAX + 1 on entry, so ten times it plus 9 stays far inside 64 bits however
    // many digits follow.
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) n = static_cast<int64_t>(INT32_MAX) + 1;  // Stays just past either bound.
  }
  // The text -2147483648 leaves n at INT32_MAX + 1 and gives exactly INT32_MIN, as does anything
  // lower. Text without digits leaves n at 0.
  if (negative) return n > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-n);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace

ZSIPutInfo::ZSIPutInfo(char type)
    : zsiRowInfo_(std::make_unique<ZSIRowInfo>()),
      type_(type),
      globZSIDefaults(&ZSIDefaults::default_instance()) {}

ZSIPutInfo::~ZSIPutInfo() = default;

bool ZSIPutInfo::IsZSIPut() const {
  return zsiRowInfo_->has_actions() && (zsiRowInfo_->actions() & MPTGenerateVersionId) != 0;
}

void ZSIPutInfo::setGenerateVersionId(bool genVersionId, StringRef* keyP) {
  // The action bit doubles as the "already done" mark: a second call would append the prefix and
  // the id's room to a key that has them.
  if (!genVersionId || IsZSIPut()) return;
  VEKT_TRACE(DB, Debug, "ZSI: action set to generate versionId, key %s", Printable(*keyP));
  // Or-ing keeps the bits that earlier cells have set.
  zsiRowInfo_->set_actions(zsiRowInfo_->actions() | MPTGenerateVersionId);
  const std::string& prefix = globZSIDefaults->versionidendprefix();
  const size_t keyLen = keyP->size();
  // With a 10-byte key, a 1-byte prefix and a 20-byte id, for example, this would be 31, with the
  // id's room at offset 11.
  const size_t total = keyLen + prefix.size() + globZSIDefaults->versionidlength();
  transRowKey_ = std::make_unique<char[]>(total);  // Zeroed.
  // The old key must be copied before *keyP is pointed at the new buffer. The caller's own bytes
  // are not changed, and the new view is good only as long as this object lives.
  if (keyLen != 0) std::memcpy(transRowKey_.get(), keyP->data(), keyLen);
  std::memcpy(transRowKey_.get() + keyLen, prefix.data(), prefix.size());
  *keyP = StringRef(transRowKey_.get(), total);
}

void ZSIPutInfo::PopulateZSICheckRowParams() {
  // An unset action word means no cell has mattered so far, and a row with a generated version id
  // skips the check even when its tags are updated.
  if (!zsiRowInfo_->has_actions() || IsZSIPut()) return;
  if ((zsiRowInfo_->actions() & MPTUpdateTags) == 0) return;
  zsiRowInfo_->set_chkqual(globZSIDefaults->columnkeytagversion());
  // This is the version before the one being written, as UpdateOldTagVersion kept it; it is empty
  // when none was kept.
  zsiRowInfo_->set_chkvalue(oldTagVersion_);
}

bool ZSIPutInfo::IsPutWithETagUpdate(const uint8_t* q, size_t qLen) const {
  return Matches(q, qLen, globZSIDefaults->columnkeyetag());
}

bool ZSIPutInfo::IsObjPartField(const uint8_t* q, size_t qLen) const {
  return Matches(q, qLen, globZSIDefaults->columnkeyobjectpart());
}

bool ZSIPutInfo::IsByPassGovernanceField(const uint8_t* q, size_t qLen) const {
  return Matches(q, qLen, globZSIDefaults->columnkeybypassgovernance());
}

bool ZSIPutInfo::IsObjLockField(const uint8_t* q, size_t qLen) const {
  return Matches(q, qLen, globZSIDefaults->columnkeyobjlockmode()) ||
         Matches(q, qLen, globZSIDefaults->columnkeyobjlockretention()) ||
         Matches(q, qLen, globZSIDefaults->columnkeyobjlocklegalhold());
}

void ZSIPutInfo::SetObjectLockActions(const uint8_t* q, size_t qLen, const uint8_t* v, size_t vLen,
                                      bool isDeleteCell, uint64_t* actionsp) {
  const ZSIDefaults& d = *globZSIDefaults;
  // Deleting the lock mode matches neither branch and adds no bit.
  if (isDeleteCell) {
    if (Matches(q, qLen, d.columnkeyobjlockretention())) {
      *actionsp |= MPTObjLockDisableRetention;
    } else if (Matches(q, qLen, d.columnkeyobjlocklegalhold())) {
      *actionsp |= MPTObjLockDisableLegalHold;
    }
    return;
  }
  if (Matches(q, qLen, d.columnkeyobjlockretention())) {
    *actionsp |= MPTObjLockSetRetentionTime;
    uint64_t retention = 0;
    if (ReadBigEndian64(d.columnkeyobjlockretention(), v, vLen, &retention)) {
      zsiRowInfo_->set_objlockretentiontime(retention);
    }
  } else if (Matches(q, qLen, d.columnkeyobjlockmode())) {
    // A mode value that is neither of the two names adds no bit.
    if (Matches(v, vLen, d.columnvaluecompliance())) {
      *actionsp |= MPTObjLockEnableCompliance;
    } else if (Matches(v, vLen, d.columnvaluegovernance())) {
      *actionsp |= MPTObjLockEnableGovernance;
    }
  } else if (Matches(q, qLen, d.columnkeyobjlocklegalhold())) {
    *actionsp |= MPTObjLockEnableLegalHold;
  }
}

void ZSIPutInfo::UpdateOldTagVersion(const uint8_t* tagVersion, size_t tagVersionLen) {
  // Cleared first, so that a value refused below does not leave the version of an earlier cell in
  // place.
  oldTagVersion_[0] = '\0';
  // A value of 64 bytes would fill the buffer and leave no room for the terminator that the parser
  // stops at.
  if (tagVersion == nullptr || tagVersionLen == 0 || tagVersionLen >= sizeof(oldTagVersion_)) {
    return;
  }
  std::memcpy(oldTagVersion_, tagVersion, tagVersionLen);
  oldTagVersion_[tagVersionLen] = '\0';
  // The buffer holds the terminated input first and the result afterwards: "12" is read as 12, the
  // text is cleared, and "11" is written.
  const int32_t ver = ParseSaturated32(oldTagVersion_);
  oldTagVersion_[0] = '\0';
  if (ver > 1) std::snprintf(oldTagVersion_, sizeof(oldTagVersion_), "%d", ver - 1);
}

void ZSIPutInfo::AddCell(const char* /*fam*/, size_t /*famLen*/, const uint8_t* q, size_t qLen,
                         const uint8_t* v, size_t vLen, int64_t /*ts*/, bool deleteColumn,
                         bool* skipAddCell) {
  *skipAddCell = false;
  const ZSIDefaults& d = *globZSIDefaults;
  // Bits collect in this copy and reach the row only at the end, so a column that matches nothing
  // returns with the action word untouched, even unset.
  uint64_t actions = zsiRowInfo_->actions();
  if (deleteColumn) {
    if (Matches(q, qLen, d.columnkeyinprogress())) {
      actions |= MPTClearInProgress;
    } else if (IsObjLockField(q, qLen)) {
      // The helper changes only the local copy, so the write at the end is what makes its bits
      // count.
      SetObjectLockActions(q, qLen, v, vLen, true, &actions);
    } else {
      return;
    }
  } else if (Matches(q, qLen, d.columnkeysize())) {
    uint64_t size = 0;
    // A value too short to read leaves any earlier size standing.
    if (ReadBigEndian64(d.columnkeysize(), v, vLen, &size)) zsiRowInfo_->set_objsize(size);
  } else if (Matches(q, qLen, d.columnkeyinprogress())) {
    actions |= MPTAddInProgress;
  } else if (Matches(q, qLen, d.columnkeyisdeletemarker())) {
    actions |= MPTAddDeleteMarker;
  } else if (Matches(q, qLen, d.columnkeyispurgemarker())) {
    actions |= MPTMarkedForPurge;
  } else if (Matches(q, qLen, d.columnkeytagversion())) {
    actions |= MPTUpdateTags;
    UpdateOldTagVersion(v, vLen);
  } else if (Matches(q, qLen, d.columnkeyacl())) {
    actions |= MPTUpdateAcl;
  } else if (IsObjLockField(q, qLen)) {
    SetObjectLockActions(q, qLen, v, vLen, false, &actions);
  } else if (IsPutWithETagUpdate(q, qLen)) {
    actions |= MPTETagUpdate;
  } else if (Matches(q, qLen, d.columnkeymultipartcomplete())) {
    actions |= MPTMultiPartMarkComplete;
  } else if (IsObjPartField(q, qLen)) {
    // This is a field of its own in the row, not an action bit.
    zsiRowInfo_->set_isobjectpart(true);
  } else if (IsByPassGovernanceField(q, qLen)) {
    actions |= MPTByPassGovernance;
    *skipAddCell = true;
  } else {
    return;
  }
  // Reached for every recognised column, so has_actions() turns true even if no bit was added, as
  // with a size cell. Readers therefore test the bit they need as well.
  zsiRowInfo_->set_actions(actions);
}

}  // namespace vekt::fs
