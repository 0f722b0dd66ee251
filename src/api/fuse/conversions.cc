// Between the client's records and the daemon's.
#include <sys/sysmacros.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "api/fuse/support.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// The daemon's records are part of its binary interface.
static_assert(sizeof(FuseFid) == 12);
// 144 bytes is the size on 64-bit x86 Linux. A platform with another layout stops the build here,
// before the daemon could misread a record.
static_assert(sizeof(struct stat) == 144);
// The stat closes the record: 24 + 144 = 168.
static_assert(sizeof(FuseFileAttr) == 168 && offsetof(FuseFileAttr, chunkSize) == 8 &&
              offsetof(FuseFileAttr, compressorType) == 16 &&
              offsetof(FuseFileAttr, canCompress) == 20 && offsetof(FuseFileAttr, stbuf) == 24);
// Here too the stat comes last, 272 + 144 = 416, so a field added to the entry moves it or changes
// the total.
static_assert(sizeof(ReadDirEntry) == 416 && offsetof(ReadDirEntry, filename) == 4 &&
              offsetof(ReadDirEntry, offset) == 264 && offsetof(ReadDirEntry, stbuf) == 272);
static_assert(sizeof(readdir_resp_t) == 80 && offsetof(readdir_resp_t, cFid) == 16 &&
              offsetof(readdir_resp_t, eod) == 40 && offsetof(readdir_resp_t, bufSize) == 56 &&
              offsetof(readdir_resp_t, bufOff) == 72);
// The attributes end the record, 32 + 168 = 200, so this also depends on the size of FuseFileAttr
// checked above.
static_assert(sizeof(pathwalk_resp_t) == 200 && offsetof(pathwalk_resp_t, fid) == 16 &&
              offsetof(pathwalk_resp_t, attr) == 32);
static_assert(sizeof(fetch_loc_t) == 4 && SERVER == 2);
// The client's own change mask numbers its bits as the daemon's does.
static_assert([] {
  // One mask serves both sides because of this: setattr_ll hands the daemon's mask on unchanged,
  // and fuseConvertToVekClntAttrs tests it with the client's bits. A bit that both sides come to
  // use belongs in this list.
  constexpr std::pair<int, int> kSame[] = {{SAUserBit, UserBit},
                                           {SAGroupBit, GroupBit},
                                           {SAMtimeBit, MtimeBit},
                                           {SAAtimeBit, AtimeBit},
                                           {SAModeBit, ModeBit},
                                           {SAReplBit, ReplBit},
                                           {SACompressBit, CompressBit},
                                           {SAChunkSizeBit, ChunkSizeBit},
                                           {SATruncateBit, TruncateBit},
                                           {SACompressorTypeBit, CompressorTypeBit},
                                           {SAServerMtimeBit, ServerMtimeBit},
                                           {SAServerCtimeBit, ServerCtimeBit},
                                           {SAWireSecureBit, WireSecureBit}};
  for (const auto& [daemon, client] : kSame) {
    if (daemon != client) return false;
  }
  return true;
}());

namespace {

constexpr uint32_t kNoInode = 0xFFFFFFFF;
constexpr blksize_t kBlockSize = 131072;

// 1500 becomes 1 second and 500000000 nanoseconds. The remainder is at most 999, which keeps
// tv_nsec below the one billion that a timespec allows.
timespec FromMillis(uint64_t millis) {
  return {.tv_sec = static_cast<time_t>(millis / 1000),
          .tv_nsec = static_cast<long>((millis % 1000) * 1000000)};
}

// A time before the epoch or past what the wire holds becomes one that the set-attributes call
// refuses, never another time.
uint64_t ToMillis(const timespec& time) {
  // UINT64_MAX is the mark for a refused time. The largest second let through is 4294967295, about
  // 4.3 trillion milliseconds, so the product below cannot overflow or reach the mark.
  if (time.tv_sec < 0 || static_cast<uint64_t>(time.tv_sec) > UINT32_MAX) return UINT64_MAX;
  // Digits below a millisecond are cut, not rounded: 1 second and 999999 nanoseconds give 1000.
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

// "a/b" gives "b", a name without a slash is returned whole, and "a/" gives an empty view. The
// result points into the caller's text and must not outlive it.
std::string_view LastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

namespace vekt::fs {

// Stamps the known fid on the record first, because fuseCreateStatFileInfo judges by the record's
// fid whether there is a file at all. The caller's record is changed by this.
int ToFuseAttr(VekClntFileAttr& fattr, const Fid& fid, FuseFileAttr* attr) {
  fattr.fid = fid;
  return fuseConvertToFuseFileAttrs(&fattr, attr);
}

}  // namespace vekt::fs

void convertToFidMsg(FidMsg* fidmsg, FuseFid fid) {
  fidmsg->set_cid(fid.cid);
  fidmsg->set_cinum(fid.cinum);
  fidmsg->set_uniq(fid.uniq);
}

void convertToFid(FuseFid* fid, const FidMsg* fidmsg) {
  *fid = {fidmsg->cid(), fidmsg->cinum(), fidmsg->uniq()};
}

// The leading fields are written before the stat is checked, so after an error attr is partly
// filled and not to be used.
int fuseConvertToFuseFileAttrs(const VekClntFileAttr* fattr, FuseFileAttr* attr) {
  attr->hasAce = fattr->hasAce;
  attr->hasPbs = fattr->hasPbs;
  attr->chunkSize = static_cast<int64_t>(fattr->chunkSize);
  attr->compressorType = fattr->compressorType;
  attr->canCompress = fattr->canCompress;
  return fuseCreateStatFileInfo(fattr, &attr->stbuf);
}

int fuseCreateStatFileInfo(const VekClntFileAttr* fattr, struct stat* stbuf) {
  stbuf->st_dev = 0;
  stbuf->st_size = static_cast<off_t>(fattr->fileSize);
  stbuf->st_mtim = FromMillis(fattr->mtime);
  stbuf->st_atim = FromMillis(fattr->atime);
  stbuf->st_ctim = FromMillis(fattr->ctime);
  stbuf->st_uid = static_cast<uid_t>(fattr->uid);
  stbuf->st_gid = static_cast<gid_t>(fattr->gid);
  stbuf->st_blksize = kBlockSize;
  // Counted in units of 512 bytes whatever st_blksize says, and rounded up: sizes 1 and 512 give
  // 1, 513 gives 2, an empty file 0. The count follows from the size alone, so holes in a file do
  // not show.
  stbuf->st_blocks = static_cast<blkcnt_t>((fattr->fileSize + 511) / 512);
  // A cid that is negative as a signed number, such as 0xFFFFFFFF, names no file either. On this
  // return size, times and owner are already written, but st_ino, st_nlink and st_mode are not.
  if (fattr->fid.cinum == kNoInode || static_cast<int32_t>(fattr->fid.cid) < 0) return ENOENT;
  // The same number for every file, so st_ino cannot tell files apart; identity comes from the
  // fid.
  stbuf->st_ino = kNoInode;
  stbuf->st_nlink = static_cast<nlink_t>(static_cast<int64_t>(fattr->nlink));
  fusePopulateStatMode(fattr, stbuf);
  return 0;
}

void fusePopulateStatMode(const VekClntFileAttr* fattr, struct stat* stbuf) {
  mode_t type = 0;
  switch (fattr->fileType) {
    case FTRegular:
      type = S_IFREG;
      break;
    case FTDirectory:
      type = S_IFDIR;
      break;
    case FTSymlink:
    case FTVolLink:
    case FTKvstore:
      // Volume links and key-value stores have no type of their own in a stat and are shown as
      // symbolic links.
      type = S_IFLNK;
      break;
    case FTDevice:
      // Written for devices only; for other types st_rdev keeps whatever the caller had there.
      stbuf->st_rdev = makedev(fattr->major, fattr->minor);
      switch (fattr->filesubType) {
        case FSTDevPipe:
          type = S_IFIFO;
          break;
        case FSTDevSocket:
          type = S_IFSOCK;
          break;
        case FSTDevBlock:
          type = S_IFBLK;
          break;
        case FSTDevChar:
          type = S_IFCHR;
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // A directory with mode 0755 becomes 040755. A type or device subtype that the switches do not
  // know adds no type bits.
  stbuf->st_mode = static_cast<mode_t>(fattr->mode) | type;
}

// Fields whose bit is not in mask keep what fattr already held. ReplBit has no branch, since
// SetattrRecordOf sets the replication from its own argument.
void fuseConvertToVekClntAttrs(const FuseFileAttr* attr, int mask, VekClntFileAttr* fattr) {
  if ((mask & ModeBit) != 0) fattr->mode = static_cast<int32_t>(attr->stbuf.st_mode);
  if ((mask & UserBit) != 0) fattr->uid = static_cast<int32_t>(attr->stbuf.st_uid);
  if ((mask & GroupBit) != 0) fattr->gid = static_cast<int32_t>(attr->stbuf.st_gid);
  if ((mask & AtimeBit) != 0) fattr->atime = ToMillis(attr->stbuf.st_atim);
  if ((mask & MtimeBit) != 0) fattr->mtime = ToMillis(attr->stbuf.st_mtim);
  if ((mask & TruncateBit) != 0) fattr->fileSize = static_cast<uint64_t>(attr->stbuf.st_size);
  if ((mask & ChunkSizeBit) != 0) fattr->chunkSize = static_cast<uint64_t>(attr->chunkSize);
  if ((mask & CompressBit) != 0) fattr->canCompress = attr->canCompress;
  if ((mask & CompressorTypeBit) != 0) {
    fattr->compressorType = static_cast<uint8_t>(attr->compressorType);
  }
}

// dev is read for character and block devices only, so it may be null for the other kinds. A
// regular file leaves the record as it was.
void FillDeviceAttrs(VekClntFileAttr* fattr, const dev_t* dev, mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
    case S_IFBLK:
      fattr->filesubType = (mode & S_IFMT) == S_IFCHR ? FSTDevChar : FSTDevBlock;
      // major and minor are function-like macros from sys/sysmacros.h; the member names are left
      // alone because no parenthesis follows them.
      fattr->major = major(*dev);
      fattr->minor = minor(*dev);
      break;
    case S_IFIFO:
      fattr->filesubType = FSTDevPipe;
      break;
    case S_IFSOCK:
      fattr->filesubType = FSTDevSocket;
      break;
    default:
      break;
  }
  if ((mode & S_IFMT) != S_IFREG) {
    fattr->fileType = FTDevice;
    fattr->chunkSize = 0;
  }
}

int fuseGetVektAccessBits(int flags) {
  // O_RDONLY is 0 and has no bit to test, so reading is what remains when neither of the other two
  // modes is set.
  int bits = (flags & O_RDWR) != 0     ? AccessRead | AccessModify
             : (flags & O_WRONLY) != 0 ? AccessModify
                                       : AccessRead;
  if ((flags & 0x20) != 0) bits |= AccessExecute;
  return bits;
}

int posix2vekt_access(int mask, bool isDirectory) {
  int bits = AccessZero;
  if ((mask & R_OK) != 0) bits |= AccessRead;
  if ((mask & W_OK) != 0) bits |= AccessModify;
  // Execute permission on a directory means searching it, which is a separate right here.
  if ((mask & X_OK) != 0) bits |= isDirectory ? AccessLookup : AccessExecute;
  return bits;
}

int vekt2posix_access(int allowed, bool isDirectory) {
  int mask = 0;
  if ((allowed & AccessRead) != 0) mask |= R_OK;
  if ((allowed & AccessModify) != 0) mask |= W_OK;
  // Either right gives X_OK on a directory, so the way back is not exact: AccessExecute becomes
  // X_OK, which posix2vekt_access turns into AccessLookup.
  if ((allowed & AccessExecute) != 0 || (isDirectory && (allowed & AccessLookup) != 0)) {
    mask |= X_OK;
  }
  return mask;
}

int fillFileInfoEntries(const char* name, const VekClntFileAttr* fattr, ReadDirEntry* entry) {
  if (const int err = fuseCreateStatFileInfo(fattr, &entry->stbuf); err != 0) return err;
  // A record's name holds at most 255 bytes; a longer text from elsewhere is cut.
  const std::string_view last = LastComponent(name).substr(0, sizeof(entry->filename) - 1);
  // A string_view has no terminator to copy, so it is added by hand; after the cut at 255 bytes it
  // still fits in the array.
  std::memcpy(entry->filename, last.data(), last.size());
  entry->filename[last.size()] = '\0';
  entry->namelen = static_cast<int>(last.size());
  entry->offset = fattr->offset;
  return 0;
}

// Packs one entry and moves *fileName and *offsets on to the next free place; stepping statBuf is
// left to the caller. Room is not checked here: the caller must have the name's length plus 2
// bytes free, as PackedListing::Fits makes sure.
int fillFileInfo(VekClient* /*clnt*/, const char* name, const VekClntFileAttr* fattr,
                 struct stat* statBuf, char** fileName, uint64_t** offsets) {
  (void)fuseCreateStatFileInfo(fattr, statBuf);
  // A name is stored as a length byte, its bytes and a terminator, so "abc" takes 5 bytes. The cut
  // at 255 keeps the length within its one byte.
  const std::string_view last = LastComponent(name).substr(0, 255);
  char* cursor = *fileName;
  *cursor = static_cast<char>(static_cast<uint8_t>(last.size()));
  std::memcpy(cursor + 1, last.data(), last.size());
  cursor[1 + last.size()] = '\0';
  *fileName = cursor + last.size() + 2;
  // Copied as bytes because the slot need not be aligned: fuse_readdirplus starts this area at
  // twice a size that its caller chose.
  std::memcpy(*offsets, &fattr->offset, sizeof(uint64_t));
  ++*offsets;
  return 0;
}
