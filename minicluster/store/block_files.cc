#include "minicluster/store/block_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vekt::fs::minicluster {
namespace {

namespace files = std::filesystem;

// The two copies alternate a megabyte at a time, so that a run of blocks that keep the same copy
// lies end to end and moves in one call.
constexpr uint64_t kGroup = 128;

uint64_t SlotOffset(uint64_t block, int copy) {
  return ((block / kGroup * 2 + static_cast<uint64_t>(copy)) * kGroup + block % kGroup) *
         BlockFiles::kSlotSize;
}

// How many of the slots from `block` on lie end to end with it.
uint64_t SlotsInGroup(uint64_t block) { return kGroup - block % kGroup; }

// Files of objects that are gone are kept, up to these limits, for new objects to take: their pages
// are then written over rather than found afresh and cleared, which costs more than the copy.
constexpr int kPoolFiles = 32;
constexpr uint64_t kPoolBytes = uint64_t{1} << 30;

int OpenFile(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

// Copies the data of `in` to `out`, leaving its holes holes.
bool CopyData(int in, int out) {
  struct stat status = {};
  if (fstat(in, &status) != 0 || ftruncate(out, status.st_size) != 0) return false;
  for (off_t at = 0; (at = lseek(in, at, SEEK_DATA)) >= 0;) {
    const off_t end = lseek(in, at, SEEK_HOLE);
    if (end < 0) return false;
    for (off_t from = at, to = at; from < end;) {
      const ssize_t copied = copy_file_range(in, &from, out, &to, end - from, 0);
      if (copied <= 0) return false;
    }
    at = end;
  }
  return errno == ENXIO;
}

// The ranges of these locks count blocks, not bytes.
void Lock(int fd, short type, uint64_t first, uint64_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(first);
  range.l_len = static_cast<off_t>(length);
  while (fcntl(fd, F_OFD_SETLKW, &range) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "block lock");
  }
}

}  // namespace

BlockFiles::BlockFiles(const std::string& storeDirectory)
    : directory_(storeDirectory + "/blocks"), pool_(directory_ + "/pool") {}

bool BlockFiles::TakeFromPool(const std::string& path) const {
  std::error_code error;
  for (const files::directory_entry& entry : files::directory_iterator(pool_, error)) {
    // Another taker may be first, or the object's own file may have come meanwhile.
    if (renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
        errno == EEXIST) {
      return true;
    }
  }
  return false;
}

void BlockFiles::Discard(const std::string& path) const {
  struct stat status = {};
  if (::stat(path.c_str(), &status) != 0) return;
  int count = 0;
  uint64_t bytes = static_cast<uint64_t>(status.st_blocks) * 512;
  std::error_code error;
  for (const files::directory_entry& entry : files::directory_iterator(pool_, error)) {
    struct stat other = {};
    if (::stat(entry.path().c_str(), &other) != 0) continue;
    ++count;
    bytes += static_cast<uint64_t>(other.st_blocks) * 512;
  }
  if (error) files::create_directories(pool_, error);
  // Its name in the pool is unique, as its path was.
  std::string name = path.substr(directory_.size() + 1);
  std::ranges::replace(name, '/', '.');
  const std::string pooled = pool_ + "/" + name;
  if (count >= kPoolFiles || bytes > kPoolBytes || ::rename(path.c_str(), pooled.c_str()) != 0) {
    ::unlink(path.c_str());
  }
}

std::string BlockFiles::ContainerPath(uint32_t cid) const {
  return directory_ + "/" + std::to_string(cid);
}

std::string BlockFiles::ObjectPath(uint32_t cid, uint32_t cinum) const {
  return ContainerPath(cid) + "/" + std::to_string(cinum);
}

BlockFiles::Object::Object(const BlockFiles& files, uint32_t cid, uint32_t cinum, bool create) {
  const std::string path = files.ObjectPath(cid, cinum);
  fd_.reset(OpenFile(path, O_RDWR));
  if (fd_ || !create || errno != ENOENT) return;
  std::error_code ignored;
  files::create_directories(files.ContainerPath(cid), ignored);
  if (files.TakeFromPool(path)) fd_.reset(OpenFile(path, O_RDWR));
  if (!fd_) fd_.reset(OpenFile(path, O_RDWR | O_CREAT));
}

void BlockFiles::Object::LockForWriting(uint64_t first, uint64_t end) {
  Lock(fd_.get(), F_WRLCK, first, end - first);
}

void BlockFiles::Object::LockForReading(uint64_t first, uint64_t end) {
  Lock(fd_.get(), F_RDLCK, first, end - first);
}

bool BlockFiles::Object::Write(uint64_t block, int copy, std::span<const iovec> bytes) {
  while (!bytes.empty()) {
    // A run ends after a short piece, which leaves the rest of its slot untouched.
    size_t run = 0, length = 0;
    const size_t limit =
        std::min<uint64_t>(bytes.size(), std::min<uint64_t>(SlotsInGroup(block), IOV_MAX));
    while (run < limit && (run == 0 || bytes[run - 1].iov_len == kSlotSize)) {
      length += bytes[run++].iov_len;
    }
    const ssize_t written = pwritev(fd_.get(), bytes.data(), static_cast<int>(run),
                                    static_cast<off_t>(SlotOffset(block, copy)));
    if (written != static_cast<ssize_t>(length)) return false;
    bytes = bytes.subspan(run);
    block += run;
  }
  return true;
}

bool BlockFiles::Object::Read(uint64_t block, int copy, char* out, size_t length) const {
  while (length > 0) {
    const size_t part = std::min<uint64_t>(length, SlotsInGroup(block) * kSlotSize);
    if (pread(fd_.get(), out, part, static_cast<off_t>(SlotOffset(block, copy))) !=
        static_cast<ssize_t>(part)) {
      return false;
    }
    out += part;
    length -= part;
    block += SlotsInGroup(block);
  }
  return true;
}

void BlockFiles::CopyContainer(uint32_t from, uint32_t to) const {
  RemoveContainer(to);
  std::error_code error;
  files::directory_iterator objects(ContainerPath(from), error);
  if (error) return;  // It has no blocks in files.
  files::create_directories(ContainerPath(to));
  for (const files::directory_entry& object : objects) {
    const std::string name = object.path().filename();
    const UniqueFd in(OpenFile(object.path(), O_RDONLY));
    const UniqueFd out(OpenFile(ContainerPath(to) + "/" + name, O_WRONLY | O_CREAT | O_TRUNC));
    if (!in || !out || !CopyData(in.get(), out.get())) {
      throw std::system_error(errno, std::generic_category(), "copy of " + object.path().string());
    }
  }
}

void BlockFiles::RemoveObject(uint32_t cid, uint32_t cinum) const {
  Discard(ObjectPath(cid, cinum));
}

void BlockFiles::RemoveContainer(uint32_t cid) const {
  std::error_code error;
  for (const files::directory_entry& object :
       files::directory_iterator(ContainerPath(cid), error)) {
    Discard(object.path());
  }
  files::remove_all(ContainerPath(cid), error);
}

}  // namespace vekt::fs::minicluster
