#include "minicluster/model/spill_files.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "minicluster/model/file_data.h"
#include "minicluster/model/inodes.h"
#include "minicluster/model/rows.h"
#include "minicluster/store/keys.h"
#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kSpillMagic = 0x4C495053;
constexpr size_t kHeaderSize = 12;

uint32_t Fixed32(std::string_view bytes, size_t at) {
  Require(at + 4 <= bytes.size(), EINVAL);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint32_t Varint32(std::string_view bytes, size_t& at) {
  uint32_t value = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    Require(at < bytes.size(), EINVAL);
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  Require(false, EINVAL);
  return 0;
}

std::string_view Part(std::string_view bytes, uint64_t offset, uint64_t length) {
  Require(offset <= bytes.size() && length <= bytes.size() - offset, EINVAL);
  return bytes.substr(offset, length);
}

// The entries of one block, in order: (key, value).
std::vector<std::pair<std::string, std::string_view>> ReadBlock(std::string_view block) {
  const uint32_t restarts = Fixed32(block, block.size() < 4 ? block.size() : block.size() - 4);
  Require(restarts >= 1 && (uint64_t{restarts} + 1) * 4 <= block.size(), EINVAL);
  const std::string_view entries = block.substr(0, block.size() - (restarts + 1) * 4);
  std::vector<std::pair<std::string, std::string_view>> out;
  std::string key;
  for (size_t at = 0; at < entries.size();) {
    const uint32_t shared = Varint32(entries, at);
    const uint32_t unshared = Varint32(entries, at);
    const uint32_t valueLength = Varint32(entries, at);
    Require(shared <= key.size(), EINVAL);
    key.resize(shared);
    key += Part(entries, at, unshared);
    at += unshared;
    out.emplace_back(key, Part(entries, at, valueLength));
    at += valueLength;
  }
  return out;
}

const SpillMapEntry_FamilyEntry& FamilyOf(const SpillMapEntry& entry, int32_t id) {
  for (const SpillMapEntry_FamilyEntry& family : entry.families()) {
    if (family.id() == id) return family;
  }
  Require(false, EINVAL);
  return entry.families(0);
}

// A key entry: its values, each inlined or at an offset in its family's data.
SpillRow ReadRow(std::string key, std::string_view keyEntry, const SpillMapEntry& entry,
                 std::string_view file) {
  SpillRow row{.key = std::move(key)};
  const uint32_t head = Fixed32(keyEntry, 0);
  const uint32_t values = head & 0x3ff;
  const uint32_t inlineLength = head >> 10 & 0x3ff;
  const std::string_view inlined = Part(keyEntry, 4 + 12 * uint64_t{values}, inlineLength);
  for (uint32_t i = 0; i < values; ++i) {
    const size_t at = 4 + 12 * size_t{i};
    const uint32_t word = Fixed32(keyEntry, at);
    const uint32_t offset = Fixed32(keyEntry, at + 4);
    const uint32_t length = Fixed32(keyEntry, at + 8);
    const auto id = static_cast<int32_t>(word & 0x3fffffff);
    std::string_view value;
    if ((word & 0x80000000u) != 0) {
      value = Part(inlined, offset, length);
    } else {
      const SpillMapEntry_FamilyEntry& family = FamilyOf(entry, id);
      const std::string_view data = Part(file, family.offset(), family.length());
      value = Part(data, offset, length);
    }
    row.families.emplace_back(id, value);
  }
  return row;
}

// What a node keeps of the files that its tablets adopted: the most recently used, up to a bound
// on their bytes. A file is named by its fid with its uniquifier, which no other file shares.
class OpenSpills {
 public:
  static OpenSpills& Instance() {
    static OpenSpills* const spills = new OpenSpills;  // Used by every thread until the exit.
    return *spills;
  }

  std::shared_ptr<const OpenSpill> Find(const FidMsg& file) {
    const std::lock_guard lock(mutex_);
    const auto at = std::ranges::find(kept_, NameOf(file), &Kept::name);
    if (at == kept_.end()) return nullptr;
    kept_.splice(kept_.begin(), kept_, at);
    return at->spill;
  }

  void Keep(const FidMsg& file, std::shared_ptr<const OpenSpill> spill) {
    const std::lock_guard lock(mutex_);
    DropLocked(NameOf(file));
    bytes_ += spill->bytes().size();
    kept_.push_front({NameOf(file), std::move(spill)});
    while (bytes_ > kMostBytes && kept_.size() > 1) {
      bytes_ -= kept_.back().spill->bytes().size();
      kept_.pop_back();
    }
  }

  void Drop(const FidMsg& file) {
    const std::lock_guard lock(mutex_);
    DropLocked(NameOf(file));
  }

 private:
  static constexpr size_t kMostBytes = size_t{128} << 20;
  using Name = std::tuple<uint32_t, uint32_t, uint32_t>;
  struct Kept {
    Name name;
    std::shared_ptr<const OpenSpill> spill;
  };

  static Name NameOf(const FidMsg& file) { return {file.cid(), file.cinum(), file.uniq()}; }

  void DropLocked(const Name& name) {
    const auto at = std::ranges::find(kept_, name, &Kept::name);
    if (at == kept_.end()) return;
    bytes_ -= at->spill->bytes().size();
    kept_.erase(at);
  }

  std::mutex mutex_;
  std::list<Kept> kept_;  // Most recently used first.
  size_t bytes_ = 0;
};

}  // namespace

SpillFile ReadSpillFile(std::string_view file) {
  SpillFile spill;
  Require(Fixed32(file, 0) == kSpillMagic, EINVAL);
  spill.keyIndexLength = Fixed32(file, 4);
  spill.smeSize = static_cast<uint16_t>(Fixed32(file, 8) >> 8);
  const std::string_view sme =
      Part(file, kHeaderSize + uint64_t{spill.keyIndexLength}, spill.smeSize);
  Require(spill.entry.ParseFromArray(sme.data(), static_cast<int>(sme.size())), EINVAL);
  const SpillMapEntry& entry = spill.entry;
  Require(entry.keyidxoffset() == kHeaderSize && entry.keyidxlength() == spill.keyIndexLength,
          EINVAL);
  Require(entry.keyidxfmtversion() == 1 || entry.keyidxfmtversion() == 2, EINVAL);
  const std::string_view keyIndex = Part(file, entry.keyidxoffset(), entry.keyidxlength());
  const std::string_view indexBlock = Part(keyIndex, 0, entry.ldbidxlength());
  const std::string_view dataBlocks = keyIndex.substr(indexBlock.size());
  for (const auto& [separator, handle] : ReadBlock(indexBlock)) {
    Require(handle.size() == 8, EINVAL);
    const std::string_view block = Part(dataBlocks, Fixed32(handle, 0), Fixed32(handle, 4));
    for (auto& [key, keyEntry] : ReadBlock(block)) {
      Require(key <= separator, EINVAL);
      Require(spill.rows.empty() || spill.rows.back().key < key, EINVAL);
      spill.rows.push_back(ReadRow(std::move(key), keyEntry, entry, file));
    }
  }
  return spill;
}

// At 1.5 GB/s the digest costs a 2 MiB spill longer than reading it and checking its rows, so it is
// taken beside them.
DigestTask::DigestTask(const char* bytes, const char* algorithm)
    : bytes_(bytes), algorithm_(algorithm) {
  try {
    task_ = std::async(std::launch::async, [this] { return Take(); }).share();
  } catch (const std::system_error&) {
    task_ = std::async(std::launch::deferred, [this] { return Take(); }).share();  // When asked.
  }
}

DigestTask::~DigestTask() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  ready_.notify_one();
  // The thread, if there is one, is waited for as task_ goes.
}

void DigestTask::Have(size_t count, bool last) {
  {
    const std::lock_guard lock(mutex_);
    have_ = count;
    complete_ = last;
  }
  ready_.notify_one();
}

const std::string& DigestTask::get() const { return task_.get(); }

std::string DigestTask::Take() {
  const EVP_MD* const type = EVP_get_digestbyname(algorithm_);
  Require(type != nullptr, EINVAL);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  Require(context && EVP_DigestInit_ex(context.get(), type, nullptr) == 1, ENOMEM);
  for (size_t taken = 0;;) {
    size_t have = 0;
    bool complete = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return have_ > taken || complete_ || abandoned_; });
      if (have_ == taken && !complete_) return {};  // The file could not be read.
      have = have_;
      complete = complete_;
    }
    EVP_DigestUpdate(context.get(), bytes_ + taken, have - taken);
    taken = have;
    if (complete) break;
  }
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length);
  digest.resize(length);
  return digest;
}

// Rooms for the bytes of spill files: those let go of, and a few made ahead, their pages touched
// on a thread of their own. A room's first write takes a page fault for each page it touches,
// which was half of what a node spent serving a spill's write; a room from here has its pages.
// Only rooms of at least kLeastRoom are kept, the most recently given first, up to kMostBytes; a
// room taken is made again while fewer than kReady are kept. A kept room is out of bounds to the
// address sanitizer until it is handed out again. Thread-safe.
class SpareRooms {
 public:
  static constexpr size_t kLeastRoom = size_t{4} << 20;

  static SpareRooms& Instance() {
    static SpareRooms* const rooms = new SpareRooms;  // Used by every thread until the exit.
    return *rooms;
  }

  // A kept room of `size` bytes to twice as many, and its size; nothing when none is, or when
  // `size` is below kLeastRoom: small files do not hold rooms this large.
  std::pair<char*, size_t> Take(size_t size) {
    if (size < kLeastRoom) return {nullptr, 0};
    const std::lock_guard lock(mutex_);
    StartMakerLocked();
    const auto at = std::ranges::find_if(
        rooms_, [&](const Room& room) { return room.size >= size && room.size / 2 <= size; });
    if (at == rooms_.end()) return {nullptr, 0};
    const Room room = *at;
    rooms_.erase(at);
    bytes_ -= room.size;
    if (rooms_.size() < kReady) wanted_.notify_one();
    ASAN_UNPOISON_MEMORY_REGION(room.bytes, room.size);
    return {room.bytes, room.size};
  }

  // A file of `size` bytes was written into a room: rooms made ahead have the pages of the
  // larger of the last files touched, up to kLeastRoom.
  void Written(size_t size) {
    const size_t last = touched_.load(std::memory_order_relaxed);
    touched_.store(std::min(kLeastRoom, std::max(size, last - last / 8)),
                   std::memory_order_relaxed);
  }

  void Give(char* bytes) {
    if (bytes == nullptr) return;
    const size_t size = malloc_usable_size(bytes);
    if (size < kLeastRoom) {
      free(bytes);
      return;
    }
    ASAN_POISON_MEMORY_REGION(bytes, size);
    std::vector<char*> freed;
    {
      const std::lock_guard lock(mutex_);
      rooms_.push_front({bytes, size});
      bytes_ += size;
      while (bytes_ > kMostBytes) {
        bytes_ -= rooms_.back().size;
        freed.push_back(rooms_.back().bytes);
        ASAN_UNPOISON_MEMORY_REGION(rooms_.back().bytes, rooms_.back().size);
        rooms_.pop_back();
      }
    }
    for (char* room : freed) free(room);
  }

 private:
  static constexpr size_t kMostBytes = size_t{64} << 20;
  static constexpr size_t kReady = 4;
  struct Room {
    char* bytes;
    size_t size;
  };

  // The maker starts with the first room asked for, so that a node that writes no spill makes
  // none. Without a thread of its own, rooms are only those given back.
  void StartMakerLocked() {
    if (makerStarted_) return;
    makerStarted_ = true;
    try {
      std::thread([this] { MakeRooms(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  void MakeRooms() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [&] { return rooms_.size() < kReady; });
      lock.unlock();
      char* const bytes = static_cast<char*>(malloc(kLeastRoom));
      if (bytes != nullptr) {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
        const size_t touched = touched_.load(std::memory_order_relaxed);
        for (size_t at = 0; at < touched; at += step) bytes[at] = 0;
        Give(bytes);
      }
      lock.lock();
      if (bytes == nullptr) return;  // Out of memory: no more rooms made ahead.
    }
  }

  std::mutex mutex_;
  std::condition_variable wanted_;
  std::list<Room> rooms_;  // Most recently given first.
  size_t bytes_ = 0;
  bool makerStarted_ = false;
  std::atomic<size_t> touched_ = kLeastRoom;
};

// Room for `size` bytes, a kept one if there is one; its size is in `room`. Null when there is
// no memory.
char* NewRoom(size_t size, size_t& room) {
  const auto [spare, spareSize] = SpareRooms::Instance().Take(size);
  if (spare != nullptr) {
    room = spareSize;
    return spare;
  }
  room = size;
  return static_cast<char*>(malloc(size));
}

// Gives the system back the pages of a room of `have` bytes beyond its first `used`: an open
// spill holds its room for as long as its tablet reads it, and a room made ahead or used before
// may have its pages well beyond a small file's end. The room keeps its size, and its pages
// there come back, cleared, when they are written again.
void ReleaseBeyond(char* bytes, size_t used, size_t have) {
  if (have < SpareRooms::kLeastRoom) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto size = static_cast<uintptr_t>(page);
  const uintptr_t from = (reinterpret_cast<uintptr_t>(bytes) + used + size - 1) / size * size;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(bytes) + have) / size * size;
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void FreeBytes::operator()(char* bytes) const { SpareRooms::Instance().Give(bytes); }

const std::vector<std::string>& NoNames() {
  static const std::vector<std::string> none;
  return none;
}

WrittenSpills& WrittenSpills::Instance() {
  static WrittenSpills* const spills = new WrittenSpills;  // Used by every thread until the exit.
  return *spills;
}

void WrittenSpills::Keep(const FidMsg& file, const std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  const Name name = {file.cid(), file.cinum(), file.uniq()};
  const std::lock_guard lock(mutex_);
  auto at = std::ranges::find(files_, name, &File::name);
  if (at == files_.end()) {
    files_.push_front({name, {}});
  } else {
    files_.splice(files_.begin(), files_, at);
  }
  Kept& kept = files_.front().kept;
  for (const Block& block : blocks) {
    const uint64_t end = block.offset + kBlockSize;
    if (end > kept.room) {
      // Grown in place where it can be; a spill is a few MiB.
      size_t room = std::max<size_t>({end, kept.room * 2, SpareRooms::kLeastRoom});
      char* const grown =
          kept.bytes ? static_cast<char*>(realloc(kept.bytes.get(), room)) : NewRoom(room, room);
      if (grown == nullptr) break;
      (void)kept.bytes.release();
      kept.bytes.reset(grown);
      bytes_ += room - kept.room;
      kept.room = room;
    }
    memcpy(kept.bytes.get() + block.offset, block.bytes.data(), kBlockSize);
    const uint64_t index = block.offset / kBlockSize;
    if (kept.names.size() <= index) kept.names.resize(index + 1);
    kept.names[index] = block.name;
  }
  while (bytes_ > kMostBytes && !files_.empty()) {
    bytes_ -= files_.back().kept.room;
    files_.pop_back();
  }
}

std::optional<WrittenSpills::Kept> WrittenSpills::Take(const FidMsg& file) {
  const Name name = {file.cid(), file.cinum(), file.uniq()};
  const std::lock_guard lock(mutex_);
  const auto at = std::ranges::find(files_, name, &File::name);
  if (at == files_.end()) return std::nullopt;
  std::optional<Kept> kept = std::move(at->kept);
  bytes_ -= kept->room;
  SpareRooms::Instance().Written(kept->names.size() * kBlockSize);
  files_.erase(at);
  return kept;
}

SpillFile OpenSpill::ReadInto(const Txn& txn, const Inode& file, char* bytes, DigestTask& digest,
                              const std::vector<std::string>& kept) {
  // A run short enough for the digest to follow the reading closely.
  constexpr size_t kRunBlocks = 32;
  const uint64_t size = file.attr().size();
  const uint64_t room = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
  BlockReader reader(txn);
  BlockBuffer stored, buffer;
  std::vector<uint32_t> crcs;
  Extent extent;
  // Whether the block at `offset`, which lies in `extent`, is already in place as its record says.
  const auto inPlace = [&](uint64_t offset) {
    const uint64_t index = offset / kBlockSize;
    return offset % kBlockSize == 0 && index < kept.size() && !kept[index].empty() &&
           kept[index] == BlockName(txn, extent, offset);
  };
  for (uint64_t offset = 0; offset < size;) {
    if (offset >= extent.end) extent = ExtentAt(txn, file, offset);
    const uint64_t limit = std::min<uint64_t>(room, extent.end);
    if (inPlace(offset)) {
      offset += kBlockSize;
      digest.Have(std::min(offset, size), offset >= size);
      continue;
    }
    size_t most = std::min<uint64_t>(kRunBlocks, (limit - offset) / kBlockSize);
    if (!kept.empty()) {
      for (size_t i = 1; i < most; ++i) {
        if (inPlace(offset + i * kBlockSize)) {
          most = i;
          break;
        }
      }
    }
    crcs.clear();
    const auto into = [&](size_t) { return bytes + offset; };
    if (const size_t count = reader.LoadRun(extent, offset, most, into, crcs)) {
      offset += count * kBlockSize;
    } else {
      const std::string_view block = Expand(reader.Load(extent, offset, stored.data()), buffer);
      Require(block.size() <= room - offset, EIO);
      memcpy(bytes + offset, block.data(), block.size());
      offset += block.size();
    }
    digest.Have(std::min(offset, size), offset >= size);
  }
  if (size == 0) digest.Have(0, true);
  return ReadSpillFile({bytes, size});
}

OpenSpill::OpenSpill(const Txn& txn, const Inode& inode)
    : OpenSpill(txn, inode, WrittenSpills::Instance().Take(inode.fid())) {}

OpenSpill::OpenSpill(const Txn& txn, const Inode& inode, std::optional<WrittenSpills::Kept> kept)
    : bytes_([&] {
        const uint64_t size = inode.attr().size();
        Require(size <= uint64_t{1} << 30, EFBIG);
        const size_t room = std::max<size_t>((size + kBlockSize - 1) / kBlockSize * kBlockSize, 1);
        FileBytes bytes = kept ? std::move(kept->bytes) : nullptr;
        size_t got = kept ? kept->room : 0;
        if (!bytes) {
          bytes.reset(NewRoom(room, got));
          if (!bytes) throw std::bad_alloc();
        } else if (got < room) {
          char* const grown = static_cast<char*>(realloc(bytes.get(), room));
          if (grown == nullptr) throw std::bad_alloc();
          (void)bytes.release();
          bytes.reset(grown);
          got = room;
        }
        ReleaseBeyond(bytes.get(), room, got);
        return bytes;
      }()),
      size_(inode.attr().size()),
      digest_(std::make_unique<DigestTask>(bytes_.get())),
      file(ReadInto(txn, inode, bytes_.get(), *digest_, kept ? kept->names : NoNames())) {}

OpenSpill::~OpenSpill() = default;

const std::string& OpenSpill::digest() const { return digest_->get(); }

const SpillRow* OpenSpill::Find(std::string_view key) const {
  const auto at = std::ranges::lower_bound(file.rows, key, {}, &SpillRow::key);
  return at != file.rows.end() && at->key == key ? &*at : nullptr;
}

std::string FileRecords(const Txn& txn, const Inode& file) {
  std::string records = MakeKey(file.attr().size());
  Extent extent;
  for (uint64_t offset = 0; offset < file.attr().size(); offset = extent.end) {
    extent = ExtentAt(txn, file, offset);
    records += MakeKey(extent.holder.cid(), extent.holder.cinum(), extent.holder.uniq());
    if (extent.holder.cid() == 0) continue;
    txn.Scan(KeyOf(extent.holder, Facet::kBlock),
             [&](std::string_view key, std::string_view value) {
               records += MakeKey(static_cast<uint32_t>(key.size()), key,
                                  static_cast<uint32_t>(value.size()), value);
               return true;
             });
  }
  return records;
}

std::shared_ptr<const OpenSpill> OpenAdopted(const Txn& txn, const AdoptedSpill& adopted) {
  if (auto spill = OpenSpills::Instance().Find(adopted.file())) return spill;
  std::shared_ptr<const OpenSpill> spill;
  try {
    const Inode file = FileOf(txn, LoadInode(txn, adopted.file()));
    Require(file.attr().size() == adopted.size(), EIO);
    spill = std::make_shared<const OpenSpill>(txn, file);
  } catch (const Refusal&) {
    throw Refusal{EIO};  // The tablet's data is damaged.
  }
  Require(spill->file.rows.size() == adopted.rows(), EIO);
  // Spills adopted before digests were kept have only their size and rows to go by.
  Require(!adopted.has_digest() || spill->digest() == adopted.digest(), EIO);
  OpenSpills::Instance().Keep(adopted.file(), spill);
  return spill;
}

void KeepOpen(const AdoptedSpill& adopted, std::shared_ptr<const OpenSpill> spill) {
  OpenSpills::Instance().Keep(adopted.file(), std::move(spill));
}

void Forget(const AdoptedSpill& adopted) { OpenSpills::Instance().Drop(adopted.file()); }

TabletSpills::TabletSpills(const Txn& txn, const TabletRecord& tablet)
    : txn_(txn), tablet_(tablet) {
  spills_.reserve(static_cast<size_t>(tablet.spills_size()));
  for (const AdoptedSpill& adopted : tablet.spills()) spills_.push_back({.adopted = &adopted});
}

int64_t TabletSpills::newest() const {
  int64_t newest = INT64_MIN;
  for (const Spill& spill : spills_) newest = std::max(newest, spill.adopted->time());
  return newest;
}

const OpenSpill& TabletSpills::Open(Spill& spill) {
  if (!spill.open) spill.open = OpenAdopted(txn_, *spill.adopted);
  return *spill.open;
}

void TabletSpills::Seek(std::string_view from) {
  const std::string_view start = std::max(from, std::string_view(tablet_.startkey()));
  const std::string_view end = tablet_.endkey();
  for (Spill& spill : spills_) {
    spill.at = spill.end = nullptr;
    if (spill.adopted->lastkey() < start) continue;
    if (!end.empty() && spill.adopted->firstkey() >= end) continue;
    const std::vector<SpillRow>& rows = Open(spill).file.rows;
    const auto place = [&](std::string_view key) {
      return rows.data() + (std::ranges::lower_bound(rows, key, {}, &SpillRow::key) - rows.begin());
    };
    spill.at = place(start);
    spill.end = end.empty() ? rows.data() + rows.size() : place(end);
  }
}

const std::string* TabletSpills::Next() const {
  const std::string* next = nullptr;
  for (const Spill& spill : spills_) {
    if (spill.at != spill.end && (next == nullptr || spill.at->key < *next)) next = &spill.at->key;
  }
  return next;
}

void AddSpillRow(RowRecord& row, const SpillRow& spill, int64_t time) {
  thread_local FamilyCells cells;  // Its storage serves the rows that follow.
  for (const auto& [id, bytes] : spill.families) {
    Require(ReadCellsInto(bytes, time, cells), EIO);
    ApplyCells(row, id, cells);
  }
}

}  // namespace vekt::fs::minicluster
