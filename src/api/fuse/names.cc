// Making, reading, moving and listing names by fid.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "cluster/settings/site_settings.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Carries out the daemon's work on names inside directories: making directories and links, reading
// link text, renaming, and listing entries in batches. Parents and objects are given as fids,
// which are converted with FidOf before the client is asked, and new objects come back as a fid
// with converted attributes. A listing goes through three steps: BatchRoom settles how many
// entries fit, the client fetches records, and PackDirEntries writes them into the caller's
// buffer. Link text passes through LinkTextCopy, which hands the caller an allocated copy.
const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// The most entries that one batch may ask for, and what a request for 0 means.
constexpr uint32_t kMaxBatch = 16384;

// A link's text as the daemon receives it: the client's buffer holds 4095 bytes and a NUL.
constexpr size_t kMaxLinkText = 4095;

}  // namespace

// Cuts the text in place and returns a strdup copy, which the receiver must release with free. A
// text of 5000 bytes gives a copy of at most 4095 plus the NUL. When memory runs out the result is
// null with errno ENOMEM.
const char* vekt::fs::LinkTextCopy(std::string& text) {
  if (text.size() > kMaxLinkText) text.resize(kMaxLinkText);
  char* const copy = strdup(text.c_str());
  if (copy == nullptr) errno = ENOMEM;
  return copy;
}

int vekt::fs::TableLinkText(const Fid& fid, const VekClntFileAttr& fattr, std::string* text) {
  // A table is no link, but shows as one whose text names it.
  if (fattr.fileType != FTKvstore) return EINVAL;
  // The longest text fits: 13 characters of prefix, three numbers of up to 10 digits and two dots
  // make 45, plus the NUL.
  char table[64];
  std::snprintf(table, sizeof(table), "vekt::table::%u.%u.%u", fid.cid, fid.cinum, fid.uniq);
  *text = table;
  return 0;
}

// Creates a directory under the parent and reports its fid and attributes. Null results are
// refused before the request is sent, so such a call creates nothing.
int mkdir_ll(hdfsFS fs, FuseFid* pFid, const char* name, int mask, int mode, bool compress,
             FuseFid* childFid, FuseFileAttr* attr) {
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid parent = FidOf(pFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter FUSE support mkdir -- %s in parent %llu.%llu.%llu", OrNil(name),
               VEKT_FID(parent));
    if (name == nullptr || childFid == nullptr || attr == nullptr) {
      return VEKT_REFUSE(kFuseLl, "mkdir_ll: NULL name or result");
    }
    const SiteSettings& site = ProcessSiteSettings();
    uint64_t chunkSize = 0;
    // A chunk size set in the configuration is sent with its mask bit. Without one the bit is not
    // added here and chunkSize stays 0.
    if (site.chunkSizePresentInConf) {
      mask |= SAChunkSizeBit;
      chunkSize = site.chunkSize;
    }
    Fid child;
    VekClntFileAttr fattr;
    int err = client->Mkdir(
        parent, name, {.mask = mask, .mode = mode, .compress = compress, .chunkSize = chunkSize},
        &child, &fattr);
    // Makes a negative result positive, so that the log and Fail get a plain error number: -17
    // becomes 17.
    if (err < 0) err = -err;
    if (err == 0) {
      // The child's fid is written before the conversion, so the caller has it even if ToFuseAttr
      // then fails.
      SetFuseFid(childFid, child);
      err = ToFuseAttr(fattr, child, attr);
    }
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "mkdir for %s in parent %llu.%llu.%llu failed with error %d", name,
                 VEKT_FID(parent), err);
      return Fail(err);
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit FUSE support mkdirs -- %s in parent %llu.%llu.%llu", name,
               VEKT_FID(parent));
    return 0;
  });
}

// Creates a symlink named linkname whose text is target. Both strings must be non-empty, while
// childFid and attr are optional and are skipped when null.
int symlink_ll(hdfsFS fs, const char* target, FuseFid* parentFid, const char* linkname,
               int /*mask*/, FuseFid* childFid, FuseFileAttr* attr) {
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    if (target == nullptr || linkname == nullptr || *target == '\0' || *linkname == '\0') {
      return Fail(EINVAL);
    }
    const Fid parent = FidOf(parentFid);
    Fid child;
    VekClntFileAttr fattr;
    if (const int err = client->createSymlink(parent, target, linkname, &child, &fattr); err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "createsymlink failed for file %s, rpc error %s(%lld) in parent%llu.%llu.%llu",
                 linkname, STRERROR(err), err, VEKT_FID(parent));
      // An error from the request is returned as its number, whereas the checks and the conversion
      // in this function report through Fail.
      return AlsoInErrno(err);
    }
    if (attr != nullptr) {
      if (const int err = ToFuseAttr(fattr, child, attr); err != 0) return Fail(err);
    }
    if (childFid != nullptr) SetFuseFid(childFid, child);
    return 0;
  });
}

// Adds a second name for an existing file: sFuseFid is the file and tFuseFid the directory that
// receives linkname.
int link_ll(hdfsFS fs, FuseFid* sFuseFid, FuseFid* tFuseFid, const char* linkname,
            FuseFileAttr* attr) {
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    if (linkname == nullptr || attr == nullptr)
      return VEKT_REFUSE(kFuseLl, "link_ll: NULL argument");
    const Fid source = FidOf(sFuseFid);
    const Fid dir = FidOf(tFuseFid);
    // A hard link stays inside one container.
    if (source.cid != dir.cid) return Fail(EXDEV);
    VekClntFileAttr fattr;
    if (const int err = client->Link(source, dir, linkname, &fattr); err != 0) return Fail(err);
    // A hard link has no fid of its own, so the attributes are converted under the source's fid.
    if (const int err = ToFuseAttr(fattr, source, attr); err != 0) return Fail(err);
    return 0;
  });
}

// Returns the link's text as a copy that the caller must free, or null with errno set. An object
// that is no symlink gets a second chance as a table.
const char* readlink_ll(hdfsFS fs, FuseFid* f) {
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> const char* {
    if (f == nullptr) return VEKT_REFUSE(kFuseLl, "readlink_ll: NULL fid");
    const Fid fid = FidOf(f);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support readlink -- File %llu.%llu.%llu",
               VEKT_FID(fid));
    std::string text;
    const char* result = nullptr;
    const int err = client->Readlink(fid, &text);
    if (err == 0) {
      result = LinkTextCopy(text);
    } else if (err == EINVAL) {
      VekClntFileAttr fattr;
      if (lookupattr(*client, fid, &fattr) == 0 && TableLinkText(fid, fattr, &text) == 0) {
        result = LinkTextCopy(text);
      } else {
        errno = EINVAL;
      }
    } else {
      VEKT_TRACE(LibHdfsApiSupport, Err, "readlink failed: rpc error %s(%lld) for file",
                 STRERROR(err), err);
      errno = err;
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support readlink -- File %llu.%llu.%llu",
               VEKT_FID(fid));
    return result;
  });
}

// Moves srcName from one directory to another and returns 0 or the error number, which is also
// left in errno.
int rename_ll(hdfsFS fs, FuseFid* srcPFid, const char* srcName, FuseFid* dstPFid,
              const char* dstName) {
  // Without a new name the entry keeps its old one, which makes this a plain move between
  // directories. If both names are null, the check on srcName below still catches it.
  if (dstName == nullptr) dstName = srcName;
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support rename -- %s <-> %s", OrNil(srcName),
             OrNil(dstName));
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr || srcName == nullptr || srcPFid == nullptr || dstPFid == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "FUSE support rename: non-NULL parameter expected, found NULL");
    return AlsoInErrno(EINVAL);
  }
  return kFuseLlErrno.Run([&]() -> int {
    const Fid from = FidOf(srcPFid);
    const Fid to = FidOf(dstPFid);
    int err = 0;
    // A directory that this client has marked for delete counts as gone already. Either parent in
    // that state ends the rename with ENOENT and no request is sent.
    if (client->IsMarkedForDelete(from)) {
      VEKT_TRACE(LibHdfsApiSupport, Debug, "Source parent fid %llu.%llu.%llu is marked for delete",
                 VEKT_FID(from));
      err = ENOENT;
    } else if (client->IsMarkedForDelete(to)) {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "Destination parent fid %llu.%llu.%llu is marked for delete", VEKT_FID(to));
      err = ENOENT;
    } else {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "rename: src %s, dst %s, srcParentFid %llu.%llu.%llu, dstParentFid %llu.%llu.%llu",
                 srcName, dstName, VEKT_FID(from), VEKT_FID(to));
      err = client->Rename(from, to, srcName, dstName);
      if (err != 0) {
        VEKT_TRACE(LibHdfsApiSupport, Err, "rename: file %s, errno %lld", srcName, err);
      }
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support rename -- ");
    // Written on success too, so errno is 0 after a rename that worked.
    errno = err;
    return err;
  });
}

// Sends no rename itself. It only drops both parent directories from the client's inode table, so
// that their cached state is not used after a rename.
int rename_ll_secondary(hdfsFS fs, FuseFid* spFid, FuseFid* dpFid) {
  if (fs == nullptr || spFid == nullptr || dpFid == nullptr) return Fail(EINVAL);
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    InodeTab& inodes = client->GetInodeTable();
    inodes.Invalidate(FidOf(spFid), /*force=*/true);
    inodes.Invalidate(FidOf(dpFid), /*force=*/true);
    return 0;
  });
}

// Reads one batch of a directory, starting at offset. *numEntries is both input and output: the
// number asked for on entry, the number written on return.
hdfsFileInfo* readdir_ll(hdfsFS fs, FuseFid* dFid, bool showVols, bool /*needSlashVekt*/,
                         bool showHidden, int* numEntries, int* perr, uint64_t offset,
                         bool needsChildAttrs, char* buf, uint32_t bufsize, readdir_resp_t* resp) {
  // Gives null for success and failure alike, so callers must read *numEntries, *perr and buf
  // rather than the returned pointer. The null tests are needed because a call with a null
  // numEntries is reported through here as well.
  const auto report = [&](int count, int err) {
    if (numEntries != nullptr) *numEntries = count;
    if (perr != nullptr) *perr = err;
    return nullptr;
  };
  // A negative count has to be stopped here, before the cast to unsigned below would turn it into
  // a huge one. The two child arrays are required only when child attributes are wanted.
  if (numEntries == nullptr || buf == nullptr || resp == nullptr || *numEntries < 0 ||
      (needsChildAttrs && (resp->cFid == nullptr || resp->hasAce == nullptr))) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "readdir_ll: NULL or invalid argument");
    return report(0, EINVAL);
  }
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) return report(0, EINVAL);
  return kFuseLl.Run([&]() -> hdfsFileInfo* {
    const Fid dir = FidOf(dFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support readdirplus:%s -- %llu.%llu.%llu",
               needsChildAttrs ? "TRUE" : "FALSE", VEKT_FID(dir));
    // Packing is bounded by this number, not by bufsize. The caller's buffer, and the child arrays
    // if used, must therefore hold that many entries, which is 16384 when 0 was asked.
    const uint32_t room = BatchRoom(static_cast<uint32_t>(*numEntries));
    DirRecords records;
    bool eod = false;
    const int err = client->Readdir(dir, {}, &records,
                                    {.showVols = showVols,
                                     .showHidden = showHidden,
                                     .dontCacheFids = true,
                                     .needsChildAttrs = needsChildAttrs,
                                     .numEntries = room,
                                     .page = ReaddirPage{.cookie = offset, .bufsize = bufsize}},
                                    &eod);
    if (err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "readdirplus failed with error = %s(%lld) for dir %llu.%llu.%llu", STRERROR(err),
                 err, VEKT_FID(dir));
      return report(0, err);
    }
    // Starts at the request's offset, so an empty batch leaves the position where it was.
    uint64_t cookie = offset;
    const uint32_t written =
        PackDirEntries(records, room, eod, needsChildAttrs, buf, resp, &cookie);
    VEKT_TRACE(
        LibHdfsApiSupport, Debug,
        " -- Exit libhdfs readdirplus -- %llu.%llu.%llu error %d numentries %d offset %lu eod %s",
        VEKT_FID(dir), 0, written, cookie, resp->eod ? "TRUE" : "FALSE");
    return report(static_cast<int>(written), 0);
  });
}

// Copies records into consecutive slots of buf and returns how many were filled. It counts records
// used apart from slots written, because a record that cannot be converted uses no slot.
uint32_t vekt::fs::PackDirEntries(const DirRecords& records, uint32_t room, bool eod,
                                  bool needsChildAttrs, char* buf, readdir_resp_t* resp,
                                  uint64_t* cookie) {
  auto* const entries = reinterpret_cast<ReadDirEntry*>(buf);
  uint32_t written = 0;
  size_t used = 0;
  // A server may send more than was asked: what does not fit waits for the next batch.
  for (; used < records.size() && written < room; ++used) {
    const VekClntFileAttr& record = *records[used];
    VEKT_TRACE(LibHdfsApiSupport, Debug, "readdirplus: name = %s, type = %lld", record.name,
               static_cast<int64_t>(record.fileType));
    *cookie = record.offset;
    if (fillFileInfoEntries(record.name, &record, &entries[written]) != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "readdirplus failed, could not fill the stat object for %s", record.name);
      // The slot is reused by the next record. If the second of three records fails, slots 0 and 1
      // hold the first and third, and the cookie, set before the attempt, has moved past the bad
      // one.
      continue;
    }
    if (needsChildAttrs) {
      SetFuseFid(&resp->cFid[written], record.fid);
      resp->hasAce[written] = record.hasAce ? 1 : 0;
    }
    ++written;
  }
  // The server's end mark is passed on only if no record was left over. With room 2 and three
  // records, eod stays false even when the server sent its last batch, or the daemon would stop
  // before the third.
  resp->eod = eod && used == records.size();
  return written;
}

// Turns the requested count into a usable limit: 0 gives 16384, 100 stays 100, and 20000 is cut to
// 16384.
uint32_t vekt::fs::BatchRoom(uint32_t asked) {
  return asked == 0 ? kMaxBatch : std::min<uint32_t>(asked, kMaxBatch);
}

uint64_t getNameContainerSize_ll(hdfsFS fs, FuseFid* f) {
  uint64_t size = 0;
  const int result = kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid fid = FidOf(f);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter FUSE support getNameContainerSize -- File %llu.%llu.%llu", VEKT_FID(fid));
    if (const int err = client->GetNameContainerSize(fid, &size); err != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "getNameContainerSize failed: %s(%lld) for file %llu.%llu.%llu", STRERROR(err),
                 err, VEKT_FID(fid));
      return Fail(err);
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit FUSE support getNameContainerSize -- File %llu.%llu.%llu", VEKT_FID(fid));
    return 0;
  });
  // Failure needs a value of its own because 0 can be a real size. The lambda's int result carries
  // only success or failure, while the size travels through the captured variable.
  return result == 0 ? size : UINT64_MAX;
}
