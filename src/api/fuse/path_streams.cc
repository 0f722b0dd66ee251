// Files that a daemon opens by path, and what it does with them until the close.
#include <fcntl.h>

#include <climits>
#include <memory>

#include "api/common/path_argument.h"
#include "api/fuse/read_ahead.h"
#include "api/fuse/support.h"
#include "client/paths/open_create.h"
#include "client/vek_client.h"
#include "cluster/settings/site_settings.h"
#include "file/handle/inode_plus.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_paths.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

constexpr Entry kFuseApi = {Module::FuseAPI};
// For the functions that answer with the error number itself.
constexpr Entry kFuseApiErrno = {.module = Module::FuseAPI, .convention = Convention::kErrorNumber};

// O_DIRECT, O_DSYNC and O_SYNC: no page cache, and every write goes out at once.
constexpr int kUncachedFlags = O_DIRECT | O_DSYNC | O_SYNC;

// Of a file that existed, the caller's right to open it is checked before anything changes; a
// file that the open made is the caller's. Then the truncation and position that `flags` ask for.
int Prepare(InodePlus& stream, int flags, bool existed) {
  // A file that this open created skips the check, because its mode may deny even its creator: a
  // file created for writing with mode 0444 would otherwise be refused here after it already
  // exists.
  if (existed) {
    const int bits = fuseGetVektAccessBits(flags);
    if (const int err = hasAccess(stream.client(), stream.inode().primaryFid(), bits)) return err;
  }
  // O_TRUNC or O_APPEND together with O_RDONLY changes nothing, since a stream that cannot write
  // leaves here.
  if (!stream.writable()) return 0;
  if ((flags & O_TRUNC) != 0) {
    VekClient& client = *stream.client();
    const Fid fid = stream.inode().primaryFid();
    VekClntFileAttr current;
    if (const int err = client.GetAttr(fid, &current)) return err;
    // Only a regular file is cut to zero. For other types O_TRUNC is passed over without an error,
    // while a failed GetAttr or SetAttr fails the whole open.
    if (current.fileType == FTRegular) {
      VekClntFileAttr truncate;
      truncate.mask = SATruncateBit;
      truncate.fileSize = 0;
      if (const int err = client.SetAttr(fid, truncate, /*perm=*/false, nullptr, /*flush=*/true)) {
        return err;
      }
    }
  }
  // Sets the position once, at the open and after any truncation. fuseWrite does not depend on it,
  // because it passes its own offset with each write.
  if ((flags & O_APPEND) != 0) stream.Seek(stream.inode().fileSize());
  return 0;
}

// The stream of a handle that may be used for `direction`, or null with the refusal traced.
InodePlus* StreamFor(hdfsFS fs, hdfsFile file, hdfsStreamType direction, const void* buffer) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  if (file == nullptr || file->file == nullptr) {
    return VEKT_REFUSE(kFuseApi, "Invalid file object");
  }
  // The test is on bits, so a type that carries both directions passes for reads and for writes.
  if ((file->type & direction) == 0) {
    return direction == INPUT_STREAM
               ? VEKT_REFUSE(kFuseApi, "For a read operation, file->type should be INPUT_STREAM")
               : VEKT_REFUSE(kFuseApi, "For a write operation, file->type should be OUTPUT_STREAM");
  }
  if (buffer == nullptr) return VEKT_REFUSE(kFuseApi, "NULL buffer");
  return file->file;
}

}  // namespace

// Turns the flags into a stream type, creates or opens the file, prepares it, gives it a page
// cache and only then makes a handle. Until that last step a unique_ptr owns the stream, so an
// early return lets go of it. The caller owns the handle and ends it with fuseCloseFile.
hdfsFile fuseOpenFile(hdfsFS fs, const char* path, int flags, int mode, uint8_t createFile) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  if (!IsPathGiven(kFuseApi, path)) return nullptr;
  return WithPath(kFuseApi, fs, path,
                  [&](VekClient* client, std::string& name) -> hdfsFile {
                    hdfsStreamType type = INPUT_STREAM;
                    // The access mode is a two-bit field, not a set of flags: on Linux O_RDONLY is
                    // 0, O_WRONLY 1 and O_RDWR 2, so the value 3 reaches the default case and
                    // gives EINVAL.
                    switch (flags & O_ACCMODE) {
                      case O_RDONLY:
                        break;
                      case O_WRONLY:
                        type = OUTPUT_STREAM;
                        break;
                      case O_RDWR:
                        type = READ_WRITE_STREAM;
                        break;
                      default:
                        return Fail(EINVAL);
                    }
                    int err = 0;
                    std::unique_ptr<InodePlus> stream;
                    bool existed = createFile == 0;
                    if (!existed) {
                      const SiteSettings& site = ProcessSiteSettings();
                      const CreateArgs args = {
                          .mask = site.chunkSizePresentInConf ? SAChunkSizeBit : 0,
                          .mode = mode,
                          .blockSize = site.chunkSizePresentInConf ? site.chunkSize : 0,
                          .stream = type};
                      stream = create(client, name.c_str(), args, &err);
                      // EEXIST is let through unless O_EXCL is set; with no stream from create,
                      // existed then becomes true and the open below takes over. Other errors end
                      // the call with or without O_EXCL.
                      if (err != 0 && (err != EEXIST || (flags & O_EXCL) != 0)) return Fail(err);
                      existed = stream == nullptr;
                    }
                    if (existed) stream = open(client, type, name.c_str(), &err);
                    if (stream == nullptr) return Fail(err != 0 ? err : EIO);
                    if (err == 0) err = Prepare(*stream, flags, existed);
                    // Has to come before fuseCacheSize, which returns 0 pages when skipCache is
                    // set, so that such a stream gets neither a page cache nor a read-ahead
                    // session.
                    if (err == 0 && (flags & kUncachedFlags) != 0) {
                      stream->skipCache = true;
                      stream->flushInline = true;
                    }
                    // From here a failure gives the read-ahead session back with the stream.
                    if (const int pages = err == 0 ? fuseCacheSize(*stream) : 0;
                        pages > 0 && stream->createRACache(pages) != 0) {
                      err = ENOMEM;
                    }
                    if (err != 0) {
                      stream.reset();  // Closing may change errno.
                      return Fail(err);
                    }
                    // From here the handle owns the stream. The allocation comes before release()
                    // is evaluated, so if new throws, the unique_ptr still holds the stream.
                    return new hdfsFile_internal{stream.release(), type};
                  },
                  {.join = false});
}

// Takes the umask's bits out of the mode: 0666 with a umask of 022 gives 0644. A file that exists
// is opened, not refused, unless flags has O_EXCL.
hdfsFile fuseCreateFile(hdfsFS fs, const char* path, int flags, mode_t umask, mode_t mode) {
  return fuseOpenFile(fs, path, flags, static_cast<int>(mode & ~umask), 1);
}

int fuseCloseFile(hdfsFS fs, hdfsFile file) { return CloseHandle(kFuseApi, fs, file, true); }

tSize fuseRead(hdfsFS fs, hdfsFile file, void* buffer, size_t length, off_t offset, int dora,
               int skip_cache) {
  InodePlus* const stream = StreamFor(fs, file, INPUT_STREAM, buffer);
  if (stream == nullptr) return -1;
  // Answered before the range check, so a negative offset with a length of zero gives 0 as well.
  if (length == 0) return 0;
  if (length > INT32_MAX || offset < 0) return VEKT_REFUSE(kFuseApi, "fuseRead: bad range");
  return kFuseApi.WithClient(fs, [&](VekClient*) -> tSize {
    const auto position = static_cast<uint64_t>(offset);
    const auto count = static_cast<tSize>(length);
    bool direct = skip_cache != 0;
    // This call records the offset in the stream's window and may queue read-ahead, so it belongs
    // before the read itself. It answers true for a stream without a session, which is then read
    // directly.
    if (dora != 0) direct = updateReadAhead(*stream, position, count, nullptr);
    // A stream without a page cache can only read directly.
    if (direct || stream->pageCache() == nullptr) return stream->pread(buffer, position, count);
    return stream->readll(buffer, position, count);
  });
}

tSize fuseWrite(hdfsFS fs, hdfsFile file, const void* buffer, size_t length, off_t offset) {
  InodePlus* const stream = StreamFor(fs, file, OUTPUT_STREAM, buffer);
  if (stream == nullptr) return -1;
  if (length > INT32_MAX || offset < 0) return VEKT_REFUSE(kFuseApi, "fuseWrite: bad range");
  return kFuseApi.WithClient(fs, [&](VekClient*) -> tSize {
    return stream->write(/*pwrite=*/true, buffer, static_cast<uint64_t>(offset),
                         static_cast<tSize>(length));
  });
}

int fuseFlushBuffers(hdfsFS fs, hdfsFile file) {
  if (file == nullptr || file->file == nullptr) return AlsoInErrno(EINVAL);
  // A handle without the output bit has nothing to flush and gets 0 before fs is looked at.
  if ((file->type & OUTPUT_STREAM) == 0) return 0;
  if (GetVekClntFromFS(fs) == nullptr) return -1;
  return kFuseApiErrno.Run([&]() -> int {
    const int err = file->file->flushBuffers();
    // An unusable stream has said so in errno already.
    return AlsoInErrno(err < 0 ? EBADF : err);
  });
}

uint64_t fuseGetFileSize(hdfsFS fs, hdfsFile file) {
  // The return type has no negative values, so UINT64_MAX stands for failure and a caller must
  // compare with it before using the size.
  if (fs == nullptr || file == nullptr || file->file == nullptr) {
    errno = EINVAL;
    return UINT64_MAX;
  }
  if (GetVekClntFromFS(fs) == nullptr) return UINT64_MAX;
  return file->file->inode().fileSize();
}

int fuseSetFileSize(hdfsFS fs, hdfsFile file, uint64_t filesize, uint64_t* retSize) {
  if (fs == nullptr || file == nullptr || file->file == nullptr || retSize == nullptr) {
    return Fail(EINVAL);
  }
  // Changes the size in the stream's inode object and hands back what set_filesize returned. This
  // function sends no SetAttr of its own, unlike the truncation in Prepare.
  return kFuseApi.WithClient(fs, [&](VekClient*) -> int {
    *retSize = file->file->inode().set_filesize(filesize);
    return 0;
  });
}

int fuseSetPrimary(hdfsFS fs, hdfsFile file, uint8_t value) {
  if (fs == nullptr || file == nullptr || file->file == nullptr) return Fail(EINVAL);
  file->file->inode().primary = value != 0;
  return 0;
}
