// Creating and opening files by fid, and what a daemon does with the handle until its close.
#include <sys/sysmacros.h>

#include <climits>
#include <memory>
#include <span>

#include "api/fuse/read_ahead.h"
#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/settings.h"
#include "cluster/settings/site_settings.h"
#include "file/data/regular_pages.h"
#include "file/handle/inode_plus.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// A null pointer for a %s conversion is undefined, so traces get a printable text instead.
const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// The access mode decides the stream; 3 counts as read-write.
hdfsStreamType StreamType(int flags) {
  // The order matters: access mode 3 has the bits of both O_RDWR and O_WRONLY, so testing O_WRONLY
  // first would make it a write-only stream.
  if ((flags & O_RDWR) != 0) return READ_WRITE_STREAM;
  return (flags & O_WRONLY) != 0 ? OUTPUT_STREAM : INPUT_STREAM;
}

// O_DIRECT, O_DSYNC and O_SYNC: no page cache, and every write goes out at once.
constexpr int kUncachedFlags = O_DIRECT | O_DSYNC | O_SYNC;

// The record that a create sends.
VekClntFileAttr CreateRecord(mode_t mask, mode_t mode, const dev_t* dev, bool device) {
  VekClntFileAttr fattr;
  // The mask is applied here, before the request: mode 0666 with mask 022 sends 0644.
  fattr.mode = static_cast<int32_t>(mode & ~mask);
  fattr.replication = 0;
  fattr.keytype = 0;
  // A device's record is completed from `dev` and carries no chunk size, as the site's setting is
  // for regular files only.
  if (device) {
    FillDeviceAttrs(&fattr, dev, mode & ~mask);
  } else if (const SiteSettings& site = ProcessSiteSettings(); site.chunkSizePresentInConf) {
    // Sent only when the configuration names a chunk size. The bit in `mask` marks the field as
    // set; without it the record asks for no particular size.
    fattr.chunkSize = site.chunkSize;
    fattr.mask = SAChunkSizeBit;
  }
  return fattr;
}

// Tests the bit instead of comparing, because a read-write stream contains the output bit and must
// pass too.
bool IsWritable(hdfsFile file) { return (file->type & OUTPUT_STREAM) != 0; }

}  // namespace

// Without `dev` the create makes a regular file, whatever type bits the mode holds. With it, any
// type other than S_IFREG takes the device path.
VekClntFileAttr vekt::fs::CreateRecordOf(mode_t mask, mode_t mode, const dev_t* dev, bool* device) {
  *device = dev != nullptr && ((mode & ~mask) & S_IFMT) != S_IFREG;
  return CreateRecord(mask, mode, dev, *device);
}

int vekt::fs::CopyDiskStatus(VekClient& client, uint64_t* capacity, uint64_t* used) {
  const DiskStatus status = client.GetCidCache().getDiskStatus();
  // Both values are checked before either is stored, so a failure leaves the caller's numbers
  // untouched.
  if (!status.capacity || !status.used) return EIO;
  if (capacity != nullptr) *capacity = *status.capacity;
  if (used != nullptr) *used = *status.used;
  return 0;
}

int vekt::fs::CreateOutcome(int err, bool device, VekClntFileAttr& reply, const InodeRef& inode,
                            int flags, const Fid& parent, const char* name, FuseFid* childFid,
                            FuseFileAttr* attr) {
  // Errors may arrive negative; from here on they are compared and returned as positive numbers.
  if (err < 0) err = -err;
  // EEXIST goes on, because the reply may still describe the entry that has the name.
  if (err != 0 && err != EEXIST) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Create failed for file %s, error: %s(%lld) in parent %llu.%llu.%llu", name,
               STRERROR(err), err, VEKT_FID(parent));
    return err;
  }
  // A reply that describes no entry leaves nothing to report, and a success would give the
  // daemon the fid 0.0.0.
  if (device ? !reply.isValid() : !inode) return err == 0 ? EIO : err;
  const Fid child = device ? reply.fid : inode->primaryFid();
  // With O_EXCL an existing name stays a failure, though the caller learns what has it.
  const int outcome = (err == EEXIST && (flags & O_EXCL) != 0) ? EEXIST : 0;
  // Converted before the fid is stored, so a failed conversion leaves *childFid as it was.
  if (attr != nullptr) {
    if (const int converted = ToFuseAttr(reply, child, attr)) {
      return converted;
    }
  }
  if (childFid != nullptr) SetFuseFid(childFid, child);
  return outcome;
}

// Creates the entry, lets CreateOutcome turn the reply into the daemon's records and closes what
// the create opened, since the daemon gets a fid and no handle. `nameSizeInBytes` goes along only
// with the create of a regular file.
int create_ll(hdfsFS fs, FuseFid* pFid, const char* name, int flags, mode_t mask, mode_t mode,
              uint64_t* nameSizeInBytes, dev_t* dev, FuseFid* childFid, FuseFileAttr* attr) {
  if (pFid == nullptr || name == nullptr) {
    return VEKT_REFUSE_NUMBER("create_ll: NULL parent or name");
  }
  const int result = kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid parent = FidOf(pFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter FUSE support Create -- %s, in parent %llu.%llu.%llu", OrNil(name),
               VEKT_FID(parent));
    bool device = false;
    const VekClntFileAttr fattr = CreateRecordOf(mask, mode, dev, &device);
    VekClntFileAttr reply;
    InodeRef inode;
    int err = 0;
    if (device) {
      err = client->CreateDevice(parent, name, fattr, {}, &reply);
    } else {
      err = client->Create(parent, name, fattr, &inode,
                           {.respFattr = &reply, .nameSizeInBytes = nameSizeInBytes});
    }
    err = CreateOutcome(err, device, reply, inode, flags, parent, name, childFid, attr);
    // Has to follow CreateOutcome, which reads the inode that is moved away here. The result is
    // dropped: the entry exists by now, and a failed close must not make its creation look failed.
    if (inode) (void)client->Close(std::move(inode), /*flush=*/true);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit FUSE support Create -- %s, in parent %llu.%llu.%llu", name,
               VEKT_FID(parent));
    return err;
  });
  // Also on success, when it sets errno to 0.
  errno = result;
  return result;
}

hdfsStreamType vekt::fs::StreamTypeOf(int flags) { return StreamType(flags); }

// O_RDWR with O_TRUNC truncates, and so does access mode 3; O_TRUNC alone is refused and leaves
// *truncate unset. Without O_TRUNC the answer is false.
int vekt::fs::TruncationAtOpen(int flags, bool* truncate) {
  // A file opened to be read only cannot be truncated.
  if ((flags & (O_TRUNC | O_ACCMODE)) == O_TRUNC) return EACCES;
  *truncate = (StreamType(flags) & OUTPUT_STREAM) != 0 && (flags & O_TRUNC) != 0;
  return 0;
}

int vekt::fs::FinishOpenStream(InodePlus& stream, int flags) {
  // Reads the size now, so a truncation has to come before this call. It only sets the stream's
  // own position; writev_ll is given its offset by the caller.
  if (stream.writable() && (flags & O_APPEND) != 0) stream.Seek(stream.inode().fileSize());
  if ((flags & kUncachedFlags) != 0) {
    stream.skipCache = true;
    stream.flushInline = true;
  }
  // A failure from here on gives the read-ahead session back with the stream.
  const int pages = fuseCacheSize(stream);
  if (pages > 0 && !CanAllocCachedPages(pages)) {
    // No pages to be had: the file is read and written past the page cache, and so is not read
    // ahead either.
    stream.skipCache = true;
    stream.flushInline = true;
    // Given back at once instead of at the close, so that another stream can have the session.
    ReleaseReadAheadSession(stream);
  } else if (pages > 0 && stream.createRACache(pages) != 0) {
    return ENOMEM;
  }
  return 0;
}

// Opens the inode, wraps it in a stream, truncates if asked and then sets up position and cache.
// The stream is owned locally until the last line, so each failure on the way drops it together
// with its inode. The handle returned has to go to CloseHandle.
hdfsFile open_ll(hdfsFS fs, FuseFid* f, int flags, int /*mode*/, void (*ralockcb)(uint64_t),
                 void (*raunlockcb)(uint64_t), FuseAsyncLockCbFunc* ralockacb,
                 FuseAsyncUnlockCbFunc* raunlockacb, uint64_t cbarg, bool skipOwnerPermCheck) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs object is NULL");
  if (f == nullptr) return VEKT_REFUSE(kFuseLl, "fid is NULL");
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> hdfsFile {
    const hdfsStreamType type = StreamType(flags);
    InodeRef inode;
    if (const int err = client->Open(FidOf(f), &inode, /*failIfNotRegular=*/true); err != 0) {
      // The client's error may have either sign, while Fail is given the positive number.
      return Fail(err < 0 ? -err : err);
    }
    // Only a gateway for the newer protocol locks its files asynchronously.
    ReadAheadLock lock = {.fuseCbArg = cbarg};
    // Just one pair of callbacks is taken over. Such a gateway that passes no asynchronous lock
    // falls back to the plain pair.
    if (g_settings.isNfs4Client && ralockacb != nullptr) {
      lock.falock = ralockacb;
      lock.faunlock = raunlockacb;
    } else {
      lock.FuseLockCb = ralockcb;
      lock.FuseUnlockCb = raunlockcb;
    }
    // Takes over the inode; `inode` is moved from and must not be used after this.
    auto stream = std::make_unique<InodePlus>(*client, std::move(inode),
                                              StreamOptions{.type = type, .lock = lock});
    bool truncate = false;
    if (const int err = TruncationAtOpen(flags, &truncate); err != 0) return Fail(err);
    if (truncate) {
      VekClntFileAttr truncation;
      // Only the fields named in the mask count, so this request changes the size and nothing
      // else. `skipOwnerPermCheck` matters for this request alone, not for the open itself.
      truncation.mask = SATruncateBit;
      truncation.fileSize = 0;
      const int err = client->SetAttr(stream->inode().primaryFid(), truncation, skipOwnerPermCheck,
                                      nullptr, /*flush=*/true);
      if (err != 0) return Fail(err);
    }
    if (const int err = FinishOpenStream(*stream, flags); err != 0) return Fail(err);
    // Ownership passes to raw pointers here: the handle to the caller, the stream to the handle.
    return new hdfsFile_internal{stream.release(), type};
  });
}

namespace vekt::fs {

// An argument that is refused leaves the handle with the caller. Past the checks it is gone in
// every case, even when the close fails, so it must not be closed a second time.
int CloseHandle(const Entry& entry, hdfsFS fs, hdfsFile file, bool flush) {
  if (fs == nullptr) return VEKT_REFUSE(entry, "NULL fs");
  if (file == nullptr || file->file == nullptr) return VEKT_REFUSE(entry, "Invalid file object");
  // The handle and its stream go whatever the close says.
  const std::unique_ptr<hdfsFile_internal> handle(file);
  // Both owners stand outside the guarded call, so they free their objects even if that call never
  // reaches its body. The stream goes before the handle, being declared after it.
  const std::unique_ptr<InodePlus> stream(std::exchange(file->file, nullptr));
  return entry.WithClient(fs, [&](VekClient*) -> int {
    // The error is kept until the session has been given back, so a failed flush does not hold on
    // to one.
    const int err = stream->closeFile(flush);
    ReleaseReadAheadSession(*stream);
    return ZeroOrFail(err);
  });
}

}  // namespace vekt::fs

int closefile_ll(hdfsFS fs, hdfsFile file, bool flush) {
  return CloseHandle(kFuseLl, fs, file, flush);
}

// Writes at the given offset under the identity of whoever opened the file. It returns the full
// length or fails: a short write counts as an error.
tSize writev_ll(hdfsFS fs, hdfsFile file, const struct iovec* iov, int iovCount, uint64_t offset,
                uint32_t length) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "NULL fs");
  if (file == nullptr || file->file == nullptr) return VEKT_REFUSE(kFuseLl, "Invalid file object");
  if (!IsWritable(file)) {
    return VEKT_REFUSE(kFuseLl, "For a write operation, file->type should be OUTPUT_STREAM");
  }
  if (iov == nullptr || iovCount <= 0) return VEKT_REFUSE(kFuseLl, "NULL iovecs");
  // The length is passed on as an int and comes back as a signed count, so a larger one could not
  // be told from an error.
  if (length > INT32_MAX) return VEKT_REFUSE(kFuseLl, "writev: length %u", length);
  size_t total = 0;
  for (int i = 0; i < iovCount; ++i) total += iov[i].iov_len;
  // Vectors that hold more than `length` are accepted; only too few bytes are refused.
  if (total < length) return VEKT_REFUSE(kFuseLl, "writev: iovecs hold less than the length");
  return kFuseLl.WithClient(fs, [&](VekClient*) -> tSize {
    InodePlus& stream = *file->file;
    const Fid fid = stream.inode().primaryFid();
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter writev -- File %llu.%llu.%llu , startOff: %llu, length: %llu",
               VEKT_FID(fid), offset, length);
    // The write is the opener's, whoever asks for it; the thread keeps that identity.
    if (const CapturedUser& opener = stream.user()) {
      ThreadUser::Set(opener->uid, {}, opener->egid);
    }
    const StreamCore::Operation operation(stream);
    if (!operation) return Fail(EBADF);
    // Must come before the range below: with length 0 its last byte would lie before its first,
    // and at offset 0 it would wrap round to the largest offset.
    if (length == 0) return 0;
    if (stream.type() == READ_WRITE_STREAM && !stream.skipCache) {
      // This stream can also read, so its cached pages over the range must go, or a later read
      // could return the old bytes. The end is inclusive: offset 4096 and length 100 cover 4096 to
      // 4195.
      stream.invalidateCachePages(offset, offset + length - 1);
    }
    const int written =
        stream.data().WriteBuffered(stream.inode(), offset, static_cast<int>(length),
                                    std::span<const iovec>(iov, static_cast<size_t>(iovCount)),
                                    {.flushInline = stream.flushInline});
    if (written < 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "write failed, file %llu.%llu.%llu, error: %d",
                 VEKT_FID(fid), -written);
      return Fail(-written);
    }
    // Part of the data may be in the file by now, but the caller learns only EIO and not how much.
    if (static_cast<uint32_t>(written) != length) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "write failed, file %llu.%llu.%llu, asked %u, wrote %d",
                 VEKT_FID(fid), length, written);
      return Fail(EIO);
    }
    VEKT_TRACE(
        LibHdfsApiSupport, Debug,
        " -- Exit writev -- File %llu.%llu.%llu, startOff: %llu, length: %llu, bytesWritten: "
        "%d error: %d \n",
        VEKT_FID(fid), offset, length, written, 0);
    return written;
  });
}

int flush_ll(hdfsFS fs, hdfsFile file, bool do_disk_flush) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, "Enter: flush_ll disk_flush %d", do_disk_flush);
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "NULL fs");
  if (file == nullptr || file->file == nullptr) return VEKT_REFUSE(kFuseLl, "Invalid file object");
  return kFuseLl.WithClient(fs, [&](VekClient*) -> int {
    InodePlus& stream = *file->file;
    // Three kinds of answer come back: negative with errno already set, a positive error number
    // that still has to go into errno, and 0.
    const int err = do_disk_flush ? stream.flushToDisk() : stream.flushBuffers();
    // An unusable stream has set EBADF already.
    if (err < 0) return -1;
    if (err != 0) return Fail(err);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Exit: flush_ll ");
    return 0;
  });
}

// Flushes by fid for a caller that has no handle, so there is no stream to check.
int flush_ino_ll(hdfsFS fs, FuseFid* fuseFid) {
  if (fs == nullptr || fuseFid == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "flush_ino_ll failed with EINVAL");
    return Fail(EINVAL);
  }
  return kFuseLl.WithClient(fs, [&](VekClient* client) -> int {
    const Fid fid = FidOf(fuseFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Enter: flush_ino_ll fid %llu.%llu.%llu", VEKT_FID(fid));
    if (const int err = client->FlushBuffers(fid); err != 0) return Fail(err);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Exit: flush_ino_ll fid err %d %llu.%llu.%llu", 0,
               VEKT_FID(fid));
    return 0;
  });
}

// Bad arguments end in Fail, with errno set, while an error of the flush is returned as its
// number. Callers should test for anything but 0.
int flush_ll_secondary(hdfsFS fs, FuseFid* cFid, uint64_t filesize) {
  if (fs == nullptr || cFid == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "flush_ll_secondary failed with EINVAL");
    return Fail(EINVAL);
  }
  const KeepErrno keep;
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid fid = FidOf(cFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Enter: flush_ll_secondary fid %llu.%llu.%llu",
               VEKT_FID(fid));
    const int err = client->FlushAndInvalidateReadPages(fid, filesize);
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Exit: flush_ll_secondary fid %llu.%llu.%llu",
               VEKT_FID(fid));
    return err;
  });
}

int set_primary_ll(hdfsFS fs, hdfsFile file, uint8_t value) {
  if (fs == nullptr || file == nullptr || file->file == nullptr) return Fail(EINVAL);
  // The flag belongs to the inode and not to this handle, so it holds for whatever else uses the
  // same inode. Any value other than 0 sets it.
  file->file->inode().primary = value != 0;
  return 0;
}

// Gives the same answer as fuseGetDiskStatus, from the same cache; a null `cap` or `used` is
// skipped.
int get_diskstatus(hdfsFS fs, uint64_t* cap, uint64_t* used) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "fs is NULL");
  return kFuseLl.WithClient(
      fs, [&](VekClient* client) { return ZeroOrFail(CopyDiskStatus(*client, cap, used)); });
}

// Has no block locations to give: the answer is null for every file, and callers have to cope with
// that.
char*** getBlockInfo_ll(hdfsFS /*fs*/, FuseFid* /*f*/, int64_t /*start*/, int64_t /*len*/,
                        bool /*usePrimaryFid*/) {
  return nullptr;
}

void fuseSetMaxCachedPages(uint64_t val) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, "fuseSetMaxCachedPages val :%lu", val);
  // Sets the limit of the one page pool that the process shares, so it is not tied to a cluster or
  // a handle.
  regularPages().set_maxCachedPages(val);
}
