// What an object-store index put or delete tells the index service besides its cells: action bits,
// the object's size and retention time, the tag version a tag update expects, and whether the row
// key is to carry a generated version id. The cells fill it as they are added; the put copies it
// into the row it sends. Owned by its put and used on the same thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vekt::fs {

class StringRef;
class ZSIDefaults;
class ZSIRowInfo;

class ZSIPutInfo {
 public:
  // `type` is the put's row type: 1 for a put, 18 for a delete.
  explicit ZSIPutInfo(char type);
  ZSIPutInfo(const ZSIPutInfo&) = delete;
  ZSIPutInfo& operator=(const ZSIPutInfo&) = delete;
  ~ZSIPutInfo();

  // With `genVersionId`, once: asks for a version id and points `*keyP` at the key followed by the
  // version-id end prefix and zeroed room for the id, a buffer this record owns.
  void setGenerateVersionId(bool genVersionId, StringRef* keyP);
  // Records what one cell means to the index service. `*skipAddCell` comes back true only for a
  // put of the bypass-governance column, which is an instruction and not a cell of the row. Only
  // `deleteColumn` makes a cell a delete; the family and the time stamp play no part.
  void AddCell(const char* fam, size_t famLen, const uint8_t* q, size_t qLen, const uint8_t* v,
               size_t vLen, int64_t ts, bool deleteColumn, bool* skipAddCell);
  // A tag update that generates no version id checks the stored tag version first.
  void PopulateZSICheckRowParams();
  bool IsZSIPut() const;
  bool IsZSIGenerateVersionId() const { return IsZSIPut(); }

  bool IsPutWithETagUpdate(const uint8_t* q, size_t qLen) const;
  bool IsObjPartField(const uint8_t* q, size_t qLen) const;
  bool IsByPassGovernanceField(const uint8_t* q, size_t qLen) const;
  bool IsObjLockField(const uint8_t* q, size_t qLen) const;
  // The lock bit of one lock cell into `*actionsp`; a put "olr" also sets the retention time.
  void SetObjectLockActions(const uint8_t* q, size_t qLen, const uint8_t* v, size_t vLen,
                            bool isDeleteCell, uint64_t* actionsp);
  // Keeps, as text, the version before `tagVersion`: "5" keeps "4"; 1 or less, no digits, or a
  // value of no or 64 and more bytes keep nothing.
  void UpdateOldTagVersion(const uint8_t* tagVersion, size_t tagVersionLen);

  // The key buffer of setGenerateVersionId, or null.
  const char* versionIdKey() const { return transRowKey_.get(); }
  const ZSIRowInfo& rowInfo() const { return *zsiRowInfo_; }
  const char* oldTagVersion() const { return oldTagVersion_; }
  char type() const { return type_; }

 private:
  std::unique_ptr<ZSIRowInfo> zsiRowInfo_;
  std::unique_ptr<char[]> transRowKey_;
  const char type_;
  const ZSIDefaults* const globZSIDefaults;
  char oldTagVersion_[64] = {};
};

}  // namespace vekt::fs
