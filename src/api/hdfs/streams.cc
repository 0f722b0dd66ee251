// Opening, reading, writing and closing files.
#include <cstdlib>
#include <memory>

#include "api/hdfs/entry.h"
#include "client/paths/open_create.h"
#include "cluster/settings/site_settings.h"
#include "file/handle/inode_plus.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// The struct crosses the C interface, so a change in its size would break callers built against
// the earlier layout. This stops the build instead.
static_assert(sizeof(hdfsReadStatistics) == 32);

namespace {

constexpr tSize kChunkSizeUnit = 65536;

// Expects at most one of the two access bits; hdfsOpenFileInternal refuses both together before
// calling. O_RDONLY has no bit to test, so reading is what remains.
hdfsStreamType StreamType(int flags) {
  if ((flags & O_WRONLY) != 0) return OUTPUT_STREAM;
  return (flags & O_RDWR) != 0 ? READ_WRITE_STREAM : INPUT_STREAM;
}

// A read-only open never creates. The writing modes try to create first and open the existing file
// only when create answers EEXIST. The result is usable only if *err is 0.
std::unique_ptr<InodePlus> OpenOrCreate(VekClient* client, const char* path, int flags,
                                        tSize blocksize, tSize* nameSizeInBytes, int* err) {
  const hdfsStreamType type = StreamType(flags);
  if (type == INPUT_STREAM) return open(client, type, path, err);

  const SiteSettings& site = ProcessSiteSettings();
  uint64_t nameSize = 0;
  // Without O_APPEND an existing file is overwritten, for O_RDWR as well as O_WRONLY. With it,
  // overwrite is false and an existing file is left to the open further down.
  CreateArgs args = {.mode = getModeBits(0777),
                     .overwrite = (flags & O_APPEND) == 0,
                     .nameSizeInBytes = nameSizeInBytes != nullptr ? &nameSize : nullptr,
                     .stream = type};
  // The caller's blocksize wins over the site's chunk size. If neither is given, the mask stays
  // clear and args carries no size.
  if (blocksize != 0 || site.chunkSizePresentInConf) {
    args.mask = ChunkSizeBit;
    args.blockSize = blocksize != 0 ? static_cast<uint64_t>(blocksize) : site.chunkSize;
  }
  std::unique_ptr<InodePlus> stream = create(client, path, args, err);
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = Saturated(nameSize);
  // The same err is passed on so that open's outcome replaces EEXIST; a leftover EEXIST would make
  // the caller discard the stream.
  if (*err == EEXIST) return open(client, type, path, err);
  return stream;
}

// Readies a freshly opened stream and returns 0 or an error code. The caller keeps ownership and
// closes the stream on failure.
int Prepare(InodePlus& stream, const char* path, int flags) {
  // Plain writes go to the current position, so appending means starting at the end of the file as
  // the inode knows it now.
  if ((flags & O_APPEND) != 0) stream.Seek(stream.inode().fileSize());
  if (const int err =
          hasAccess(stream.client(), stream.inode().primaryFid(), getVektAccessBits(flags))) {
    VEKT_TRACE(LibHdfsApi, Err, "Open failed for file %s, err %d", path, err);
    return err;
  }
  // Whatever code createRACache fails with, the caller sees ENOMEM.
  if (stream.createRACache(stream.getCacheSize()) == 0) return 0;
  VEKT_TRACE(LibHdfsApi, Err, "Unable to create ra cache for file %s", path);
  return ENOMEM;
}

// 0, or -1 with errno.
int CheckTransfer(hdfsFile file, hdfsStreamType direction, const void* buffer, tSize length,
                  tOffset position = 0) {
  // The type is tested as a bit mask, so a stream whose type holds both direction bits may both
  // read and write.
  if ((file->type & direction) == 0) {
    return direction == INPUT_STREAM
               ? VEKT_REFUSE(kHdfs, "For a read operation, file->type should be INPUT_STREAM")
               : VEKT_REFUSE(kHdfs, "For a write operation, file->type should be OUTPUT_STREAM");
  }
  if (buffer == nullptr) return VEKT_REFUSE(kHdfs, "NULL buffer");
  if (length < 0) return VEKT_REFUSE(kHdfs, "length cannot be negative");
  if (position < 0) return VEKT_REFUSE(kHdfs, "position cannot be negative");
  return 0;
}

// 0, or -1 with errno.
int Flush(InodePlus& stream) {
  // A negative result is passed on as -1 without setting errno here, while a positive one is an
  // error code that ZeroOrFail turns into errno.
  const int result = stream.flushBuffers();
  return result < 0 ? -1 : ZeroOrFail(result);
}

// Finding nothing below the file's size means that another stream of this client has appended since
// the end was cached, or that its bytes are still buffered.
template <typename Read, typename Position>
tSize ReadPastStaleEnd(InodePlus& stream, Read read, Position position) {
  // Data and errors alike return at once, because only a count of 0 can mean a stale end. With a
  // size of 300, a 0 at position 300 is the real end, but a 0 at position 100 leads to a flush, a
  // mark on the inode and one more read. That second answer is final, even if it is 0 again.
  const tSize count = read();
  if (count != 0 || position() >= stream.inode().fileSize()) return count;
  if (Flush(stream) != 0) return -1;
  stream.inode().MarkChangedFrom(0);
  return read();
}

}  // namespace

// Gives 5 for O_RDWR, 4 for O_WRONLY and 1 for neither. Prepare passes the bits to hasAccess.
int getVektAccessBits(int flags) {
  constexpr int kRead = 1, kWrite = 4;
  if ((flags & O_RDWR) != 0) return kRead | kWrite;
  return (flags & O_WRONLY) != 0 ? kWrite : kRead;
}

// bufferSize, replication and mode are accepted for the interface and ignored. Flags and blocksize
// are checked before the path is resolved, so a malformed call is refused without touching any
// file.
hdfsFile hdfsOpenFileInternal(hdfsFS fs, const char* path, int flags, int /*bufferSize*/,
                              short /*replication*/, tSize blocksize, tSize* nameSizeInBytes,
                              int /*mode*/) {
  return kHdfs.WithClient(fs, [&](VekClient* client) -> hdfsFile {
    if (!IsPathGiven(kHdfs, path)) return nullptr;
    // Both access bits at once name no access mode; taking it for a write would truncate.
    if ((flags & O_ACCMODE) == O_ACCMODE) {
      return VEKT_REFUSE(kHdfs, "flags cannot hold both O_WRONLY and O_RDWR");
    }
    // Needs its own test: -65536 would pass the multiple check below and become a huge value when
    // cast to unsigned.
    if (blocksize < 0) return VEKT_REFUSE(kHdfs, "blocksize cannot be negative");
    // 131072 passes; 100000 leaves 34464 and is refused. 0 passes too and means that the caller
    // has no preference.
    if (blocksize % kChunkSizeUnit != 0) {
      return VEKT_REFUSE(kHdfs, "blocksize should be either 0 or a multiple of 65536");
    }
    const std::optional<std::string> name = ResolvePath(kHdfs, path);
    if (!name) return nullptr;

    int err = 0;
    std::unique_ptr<InodePlus> stream =
        OpenOrCreate(client, name->c_str(), flags, blocksize, nameSizeInBytes, &err);
    // The stream is dereferenced only while err is 0, as it may be null after a failed open.
    if (err == 0) err = Prepare(*stream, name->c_str(), flags);
    // Ownership passes from the unique_ptr to the handle's raw pointer, and hdfsCloseFile takes it
    // back.
    if (err == 0) return new hdfsFile_internal{stream.release(), StreamType(flags)};
    stream.reset();  // Closing may change errno.
    return Fail(err);
  });
}

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                       tSize blocksize, tSize* nameSizeInBytes) {
  return hdfsOpenFileInternal(fs, path, flags, bufferSize, replication, blocksize, nameSizeInBytes,
                              /*mode=*/0);
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

// Both the handle and the stream are gone afterwards, even when closing reports an error, so a
// failed close must not be retried with the same handle.
int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) {
    delete file;
    // The temporary owner lives until the end of this statement: closeFile runs first, then the
    // stream is destroyed, and only then does ZeroOrFail set errno, so the destructor cannot
    // disturb it.
    const int err = std::unique_ptr<InodePlus>(&stream)->closeFile(/*flush=*/true);
    return ZeroOrFail(err);
  });
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> tSize {
    if (CheckTransfer(file, INPUT_STREAM, buffer, length) != 0) return -1;
    // Without this, a zero-length read would answer 0 below the end and be taken for a stale end,
    // causing a needless flush and second read.
    if (length == 0) return 0;
    return ReadPastStaleEnd(
        stream, [&] { return stream.read(buffer, length); }, [&] { return stream.curPos(); });
  });
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> tSize {
    if (CheckTransfer(file, INPUT_STREAM, buffer, length, position) != 0) return -1;
    const auto at = static_cast<uint64_t>(position);
    // The offset is fixed by the caller, so the end test uses it and not the stream's current
    // position.
    return ReadPastStaleEnd(
        stream, [&] { return stream.pread(buffer, at, length); }, [&] { return at; });
  });
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> tSize {
    if (CheckTransfer(file, OUTPUT_STREAM, buffer, length) != 0) return -1;
    // With pwrite false the offset argument is only a filler; hdfsPwrite passes a real one.
    return stream.write(/*pwrite=*/false, buffer, 0, length);
  });
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> tSize {
    if (CheckTransfer(file, OUTPUT_STREAM, buffer, length, position) != 0) return -1;
    return stream.write(/*pwrite=*/true, buffer, position, length);
  });
}

// Only negative positions are refused. There is no check against the file's size here.
int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> int {
    if (desiredPos < 0) return VEKT_REFUSE(kHdfs, "desiredPos cannot be negative");
    stream.Seek(desiredPos);
    return 0;
  });
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  return kHdfs.WithStream(fs, file,
                          [](InodePlus& stream) { return static_cast<tOffset>(stream.curPos()); });
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  return kHdfs.WithStream(fs, file, [&](InodePlus& stream) -> int {
    if ((file->type & OUTPUT_STREAM) != 0) return Flush(stream);
    return VEKT_REFUSE(kHdfs, "For a flush operation, file->type should be OUTPUT_STREAM");
  });
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  return kHdfs.WithStream(fs, file,
                          [](InodePlus& stream) { return Saturated(stream.inode().fileSize()); });
}

// Compares for equality where CheckTransfer tests a bit, so a READ_WRITE_STREAM handle answers 0
// here and in hdfsFileIsOpenForWrite, though it may be usable both ways.
int hdfsFileIsOpenForRead(hdfsFile file) { return file != nullptr && file->type == INPUT_STREAM; }

int hdfsFileIsOpenForWrite(hdfsFile file) { return file != nullptr && file->type == OUTPUT_STREAM; }

int hdfsFileUsesDirectRead(hdfsFile file) {
  return file != nullptr && (file->flags & hdfsFile_internal::kDirectRead) != 0;
}

void hdfsFileDisableDirectRead(hdfsFile file) {
  if (file != nullptr) file->flags &= ~hdfsFile_internal::kDirectRead;
}

int hdfsFileGetReadStatistics(hdfsFile file, hdfsReadStatistics** stats) {
  if (!kHdfs.IsOpen(file) || stats == nullptr) return Fail(EINVAL);
  // Allocated with malloc because hdfsFileFreeReadStatistics releases it with free. *stats is
  // written only on success, and fields not named in the initializer become zero.
  auto* const record = static_cast<hdfsReadStatistics*>(malloc(sizeof(hdfsReadStatistics)));
  if (record == nullptr) return Fail(ENOMEM);
  *record = {.totalBytesRead = file->file->totalBytesRead(),
             .totalLocalBytesRead = file->file->localBytesRead()};
  *stats = record;
  return 0;
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const hdfsReadStatistics* stats) {
  if (stats == nullptr) return Fail(EINVAL);
  // Remote bytes are whatever was not local: 1000 read in total with 400 local gives 600.
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}

void hdfsFileFreeReadStatistics(hdfsReadStatistics* stats) { free(stats); }
