#include "file/inode/file_attr.h"

#include "base/strings.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void TraceConversion(const AttrMsg& attr, const VekClntFileAttr& f) {
#define TRACE_IF(field, ...) \
  if (attr.has_##field()) VEKT_TRACE(Client, Debug, __VA_ARGS__)
  TRACE_IF(type, "type = %llu", f.fileType);
  TRACE_IF(subtype, "subtype = %llu", f.filesubType);
  TRACE_IF(mode, "mode = %llu", f.mode);
  TRACE_IF(uid, "uid = %llu", attr.uid());
  TRACE_IF(gid, "gid = %llu", attr.gid());
  TRACE_IF(size, "fileSize = %llu", f.fileSize);
  TRACE_IF(wiresecurityenabled, "wiresecurityenabled = %lld", f.wireSecurityEnabled);
  TRACE_IF(diskflushenabled, "diskflushenabled = %lld", f.diskFlushEnabled);
  TRACE_IF(chunksize, "chunkSize = %llu", f.chunkSize);
  TRACE_IF(numreplicas, "replication = %lld", f.replication);
  TRACE_IF(nblocks, "nblocks = %llu", f.nblocks);
  TRACE_IF(lblocks, "lblocks = %llu", f.lblocks);
  TRACE_IF(ctime, "ctime from server = %llu %llu", attr.ctime().sec(), attr.ctime().husec());
  TRACE_IF(ctime, "ctime in millisec =  %llu", f.ctime);
  TRACE_IF(mtime, "mtime from server = %llu %llu", attr.mtime().sec(), attr.mtime().husec());
  TRACE_IF(mtime, "mtime in millisec =  %llu", f.mtime);
  TRACE_IF(atime, "atime from server = %llu %llu", attr.atime().sec(), attr.atime().husec());
  TRACE_IF(atime, "atime in millisec =  %llu", f.atime);
  TRACE_IF(majornumber, "major number - %d", f.major);
  TRACE_IF(minornumber, "minor number - %d", f.minor);
  TRACE_IF(nlink, "nlink - %d", f.nlink);
#undef TRACE_IF
  if (attr.has_datainprimaryfid()) {
    VEKT_TRACE(Client, Debug, "has_field  data in primary fid - %d", f.dataInPrimaryFid);
  } else {
    VEKT_TRACE(Client, Debug, "data in primary fid - %d", f.dataInPrimaryFid);
  }
  VEKT_TRACE(Client, Debug, "compositepolicyid - %d", f.compositePolicyId);
}

}  // namespace

void VekClntFileAttr::set_name(std::string_view text) {
  name[text.copy(name, sizeof(name) - 1)] = '\0';
}

void VekClntFileAttr::setVolAttr(std::string_view volName, const Fid& link,
                                 VolLinkAttributeType type) {
  volAttr = std::make_shared<VekClntVolAttr>(VekClntVolAttr{std::string(volName), type, link});
}

bool VekClntFileAttr::isDirectory() const { return fileType == FTDirectory; }
bool VekClntFileAttr::isSymboliclink() const { return fileType == FTSymlink; }
bool VekClntFileAttr::isVolLink() const { return fileType == FTVolLink; }
bool VekClntFileAttr::isRegular() const { return fileType == FTRegular; }
bool VekClntFileAttr::isKvstore() const { return fileType == FTKvstore; }
bool VekClntFileAttr::isDevice() const { return fileType == FTDevice; }
bool VekClntFileAttr::isFilelet() const { return fileType == FTFilelet; }
bool VekClntFileAttr::isStripelet() const { return isRegular() && filesubType == FSTRegStripelet; }
bool VekClntFileAttr::isPrimaryTable() const { return isKvstore() && filesubType == FSTKvTable; }
bool VekClntFileAttr::isIndexTable() const { return isKvstore() && filesubType == FSTKvIndexTable; }

bool VekClntFileAttr::isObject() const {
  return (isRegular() || isFilelet()) && filesubType == FSTRegS3Object;
}

void GetAttrFromMsg(const AttrMsg& attr, VekClntFileAttr* fattr) {
#define MERGE(field, member) \
  if (attr.has_##field()) fattr->member = static_cast<decltype(fattr->member)>(attr.field())
  MERGE(type, fileType);
  MERGE(subtype, filesubType);
  MERGE(parent, parentFid);
  MERGE(mode, mode);
  MERGE(uid, uid);
  MERGE(gid, gid);
  MERGE(size, fileSize);
  MERGE(keytype, keytype);
  MERGE(hasace, hasAce);
  MERGE(haspbs, hasPbs);
  MERGE(cancompress, canCompress);
  MERGE(compressortype, compressorType);
  MERGE(wiresecurityenabled, wireSecurityEnabled);
  MERGE(diskflushenabled, diskFlushEnabled);
  MERGE(chunksize, chunkSize);
  MERGE(numreplicas, replication);
  MERGE(nblocks, nblocks);
  MERGE(lblocks, lblocks);
  MERGE(audit, audit);
  MERGE(majornumber, major);
  MERGE(minornumber, minor);
  MERGE(nlink, nlink);
  MERGE(datainprimaryfid, dataInPrimaryFid);
  MERGE(atimeupdateneeded, atimeUpdateNeeded);
  MERGE(compositepolicyid, compositePolicyId);
#undef MERGE
  if (attr.has_ctime()) fattr->ctime = FileTimeToMillis(attr.ctime());
  if (attr.has_mtime()) fattr->mtime = FileTimeToMillis(attr.mtime());
  if (attr.has_atime()) fattr->atime = FileTimeToMillis(attr.atime());
  fattr->valid = true;
  if (VEKT_TRACE_ON(Client, Debug)) TraceConversion(attr, *fattr);
}

uint64_t FileTimeToMillis(const FileTimeMsg& time) {
  return uint64_t{time.sec()} * 1000 + time.husec() / 10;
}

void MillisToFileTime(uint64_t millis, FileTimeMsg* time) {
  time->set_sec(static_cast<uint32_t>(millis / 1000));
  time->set_husec(static_cast<uint32_t>(millis % 1000 * 10));
}

std::string FidToString(const Fid& fid) { return StringPrintf("%u.%u.%u", VEKT_FID(fid)); }

}  // namespace vekt::fs
