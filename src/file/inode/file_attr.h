// The attributes of a file, directory, link or table, as the client keeps and returns them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrMsg;
class FileTimeMsg;
enum FileSubType : int;
enum FileType : int;
enum VolLinkAttributeType : int;

// Which attributes a setattr is to change.
enum BitMask : int32_t {
  UserBit = 1 << 0,
  GroupBit = 1 << 1,
  MtimeBit = 1 << 2,
  AtimeBit = 1 << 3,
  ModeBit = 1 << 4,
  ReplBit = 1 << 5,
  CompressBit = 1 << 6,
  ChunkSizeBit = 1 << 7,
  TruncateBit = 1 << 8,
  CompressorTypeBit = 1 << 9,
  ServerMtimeBit = 1 << 10,
  ServerCtimeBit = 1 << 11,
  WireSecureBit = 1 << 12,
  AuditBit = 1 << 13,
  DiskFlushBit = 1 << 14,
  ServerAtimeBit = 1 << 15,
  CompositePolicyIdBit = 1 << 16,
};

// The volume behind a volume link.
struct VekClntVolAttr {
  std::string volName;
  VolLinkAttributeType volLinkAttrType{};
  Fid link;  // The link's own fid.
};

// A plain value. Times are milliseconds since the epoch.
struct VEKT_EXPORT VekClntFileAttr {
  Fid fid;
  Fid parentFid;
  FileType fileType{};
  FileSubType filesubType{};
  int32_t mask = 0;  // Of BitMask bits.
  int32_t nlink = 0;
  int32_t replication = 0;
  int32_t mode = 0;
  int32_t keytype = 0;  // An FSKeyType.
  int32_t uid = 0;
  int32_t gid = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t compositePolicyId = 0;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
  uint64_t nblocks = 0;
  uint64_t lblocks = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint64_t atime = 0;
  uint64_t offset = 0;  // Of the entry in a directory listing.
  uint8_t compressorType = 0;
  bool valid = false;  // The record holds what a server said.
  bool canCompress = true;
  bool dataInPrimaryFid = true;
  bool hasAce = false;
  bool hasPbs = false;
  bool wireSecurityEnabled = false;
  bool diskFlushEnabled = false;
  bool atimeUpdateNeeded = false;
  bool audit = false;
  std::shared_ptr<const VekClntVolAttr> volAttr;  // When reached through a volume link.
  char name[256] = {};

  void CopyFrom(const VekClntFileAttr& other) { *this = other; }
  void InitZero() { *this = {}; }
  // Keeps the first 255 characters.
  void set_name(std::string_view text);
  void setVolAttr(std::string_view volName, const Fid& link, VolLinkAttributeType type);
  void deleteVolAttr() { volAttr.reset(); }

  bool isValid() const { return valid; }
  bool isSetUid() const { return (mode & S_ISUID) != 0; }
  bool isSetGid() const { return (mode & S_ISGID) != 0; }
  bool isDirectory() const;
  bool isSymboliclink() const;
  bool isVolLink() const;
  bool isRegular() const;
  bool isKvstore() const;
  bool isDevice() const;
  bool isFilelet() const;
  bool isStripelet() const;
  bool isObject() const;
  bool isPrimaryTable() const;
  bool isIndexTable() const;
  bool isTable() const { return isPrimaryTable() || isIndexTable(); }
};

// Merges the fields that `attr` has into `fattr` and marks it valid. A message does not name the
// object that it describes, so `fattr->fid` is the caller's to set.
VEKT_EXPORT void GetAttrFromMsg(const AttrMsg& attr, VekClntFileAttr* fattr);

uint64_t FileTimeToMillis(const FileTimeMsg& time);
void MillisToFileTime(uint64_t millis, FileTimeMsg* time);
// The wire holds whole seconds in 32 unsigned bits: from the epoch to early 2106.
inline constexpr uint64_t kLastFileTimeMillis = (uint64_t{UINT32_MAX} + 1) * 1000 - 1;

// "cid.cinum.uniq".
std::string FidToString(const Fid& fid);

}  // namespace vekt::fs
