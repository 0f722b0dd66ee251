#include "minicluster/model/file_data.h"

#include <algorithm>
#include <limits>

#include "base/byte_order.h"
#include "minicluster/model/block_codec.h"
#include "minicluster/model/catalog.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint64_t kMaxFileSize = std::numeric_limits<int64_t>::max();

// The record of a block kept in a file: its type with this bit set, the copy that holds it, then
// its length and the XOR of its words, 32-bit little-endian. The record of any other block is its
// type, then its bytes.
constexpr uint8_t kInFile = 0x80;
constexpr size_t kFileRecordSize = 10;

struct FileRecord {
  FileCompressionType type;
  int copy;
  uint32_t length;
  uint32_t crc;
};

std::string Encode(const FileRecord& record) {
  std::string value(kFileRecordSize, '\0');
  value[0] = static_cast<char>(kInFile | static_cast<uint8_t>(record.type));
  value[1] = static_cast<char>(record.copy);
  StoreLittleEndian(&value[2], record.length);
  StoreLittleEndian(&value[6], record.crc);
  return value;
}

bool IsInFile(std::string_view value) { return static_cast<uint8_t>(value.front()) & kInFile; }

FileRecord Decode(std::string_view value) {
  Require(value.size() == kFileRecordSize, EIO);
  const FileRecord record = {
      static_cast<FileCompressionType>(static_cast<uint8_t>(value[0]) & ~kInFile), value[1] & 1,
      LoadLittleEndian<uint32_t>(&value[2]), LoadLittleEndian<uint32_t>(&value[6])};
  Require(record.length > 0 && record.length <= kBlockSize, EIO);
  return record;
}

uint64_t BlockIndex(const Extent& extent, uint64_t offset) {
  return (offset - extent.base) / kBlockSize;
}

uint64_t BytesInPrimary(const Inode& file) {
  // A chunk that no file holds yet keeps all its bytes, counted from its own start.
  if (file.attr().type() == FTFilelet) return kMaxFileSize;
  if (!file.attr().datainprimaryfid()) return 0;
  return file.attr().chunksize() == 0 ? kMaxFileSize : kPrimaryBytes;
}

uint64_t ChunkSpan(const Inode& file) {
  return file.attr().chunksize() == 0 ? kMaxFileSize : file.attr().chunksize();
}

Extent PrimaryExtent(const Inode& file) { return {file.fid(), 0, 0, BytesInPrimary(file)}; }

Extent ChunkExtent(const Inode& file, uint64_t index, const FidMsg& chunk) {
  const uint64_t base = index * ChunkSpan(file);
  return {chunk, base, std::max(base, BytesInPrimary(file)), base + ChunkSpan(file)};
}

// The primary first, then the chunks that exist.
std::vector<Extent> AllExtents(const Txn& txn, const Inode& file) {
  std::vector<Extent> extents = {PrimaryExtent(file)};
  for (const FidMsg& chunk : txn.LoadAll<FidMsg>(KeyOf(file.fid(), Facet::kChunk))) {
    extents.push_back(ExtentOf(file, LoadInode(txn, chunk)));
  }
  return extents;
}

std::string BlockKey(const Extent& extent, uint64_t offset) {
  return KeyOf(extent.holder, Facet::kBlock, BlockIndex(extent, offset));
}

std::string NameOf(const FidMsg& holder, std::string_view record) {
  return MakeKey(holder.cid(), holder.cinum(), holder.uniq()) + std::string(record);
}

void CountBlocks(Inode& file, int change) {
  file.mutable_attr()->set_nblocks(file.attr().nblocks() + change);
  file.mutable_attr()->set_lblocks(file.attr().nblocks());
}

// The file offsets of the stored blocks that overlap [begin, end).
std::vector<uint64_t> StoredBlocks(const Txn& txn, const Extent& extent, uint64_t begin,
                                   uint64_t end) {
  std::vector<uint64_t> offsets;
  const std::string prefix = KeyOf(extent.holder, Facet::kBlock);
  const auto collect = [&](std::string_view key, std::string_view) {
    const uint64_t offset = extent.base + LoadBigEndian<uint64_t>(&key[prefix.size()]) * kBlockSize;
    if (offset < end) offsets.push_back(offset);
    return offset < end;
  };
  txn.Scan(prefix, collect, BlockKey(extent, std::max(begin, extent.base)));
  return offsets;
}

}  // namespace

bool IsHeld(const Txn& txn, const Inode& chunk) {
  if (!chunk.attr().has_parent()) return false;
  const auto held =
      txn.Find<FidMsg>(KeyOf(chunk.attr().parent(), Facet::kChunk, chunk.chunkindex()));
  return held && SameObject(*held, chunk.fid());
}

Inode FileOf(const Txn& txn, const Inode& holder) {
  if (holder.attr().type() == FTFilelet) {
    return IsHeld(txn, holder) ? LoadInode(txn, holder.attr().parent()) : holder;
  }
  Require(holder.attr().type() == FTRegular, IsDirectory(holder) ? EISDIR : EINVAL);
  return holder;
}

Extent ExtentOf(const Inode& file, const Inode& holder) {
  if (holder.attr().type() != FTFilelet || SameObject(file.fid(), holder.fid())) {
    return PrimaryExtent(file);
  }
  return ChunkExtent(file, holder.chunkindex(), holder.fid());
}

Extent ExtentAt(const Txn& txn, const Inode& file, uint64_t offset) {
  if (offset < BytesInPrimary(file)) return PrimaryExtent(file);
  const uint64_t index = offset / ChunkSpan(file);
  return ChunkExtent(file, index, FindChunk(txn, file, index).value_or(FidMsg()));
}

AttrMsg AttributesOfChunk(const Txn& txn, const Inode& chunk) {
  const Inode file = FileOf(txn, chunk);
  const Extent extent = ExtentOf(file, chunk);
  AttrMsg attr = file.attr();
  attr.set_type(FTFilelet);
  attr.set_size(std::clamp(attr.size(), extent.base, extent.end) - extent.base);
  const uint64_t blocks = StoredBlocks(txn, extent, extent.begin, extent.end).size();
  attr.set_nblocks(blocks);
  attr.set_lblocks(blocks);
  *attr.mutable_parent() = file.fid();
  return attr;
}

AttrMsg AttributesOfPrimary(const Txn& txn, const Inode& file) {
  const Extent extent = PrimaryExtent(file);
  AttrMsg attr = file.attr();
  const uint64_t blocks = StoredBlocks(txn, extent, extent.begin, extent.end).size();
  attr.set_nblocks(blocks);
  attr.set_lblocks(blocks);
  return attr;
}

uint64_t ChunkCount(const Inode& file) {
  return file.attr().size() == 0 ? 0 : (file.attr().size() - 1) / ChunkSpan(file) + 1;
}

std::optional<FidMsg> FindChunk(const Txn& txn, const Inode& file, uint64_t index) {
  return txn.Find<FidMsg>(KeyOf(file.fid(), Facet::kChunk, index));
}

FidMsg AllocateChunk(Txn& txn, const Inode& file, uint64_t index) {
  if (const auto existing = FindChunk(txn, file, index)) return *existing;
  Require(index < kMaxFileSize / ChunkSpan(file), EFBIG);

  const VolumeRecord volume = VolumeOf(txn, file.fid().cid());
  const auto slot = static_cast<int>((file.fid().cinum() + index) % (volume.containers_size() - 1));
  Inode chunk = AllocateInode(txn, volume.containers(1 + slot), FTFilelet);
  *chunk.mutable_attr()->mutable_parent() = file.fid();
  chunk.set_chunkindex(index);
  Save(txn, chunk);
  txn.Save(KeyOf(file.fid(), Facet::kChunk, index), chunk.fid());
  return chunk.fid();
}

void AdoptChunk(Txn& txn, const Inode& file, uint64_t index, Inode& object) {
  object.mutable_attr()->set_type(FTFilelet);
  *object.mutable_attr()->mutable_parent() = file.fid();
  object.set_chunkindex(index);
  object.clear_expires();
  Save(txn, object);
  txn.Save(KeyOf(file.fid(), Facet::kChunk, index), object.fid());
}

StoredBlock BlockReader::Load(const Extent& extent, uint64_t offset, char* buffer) {
  if (extent.holder.cid() == 0) return {};
  const auto value = txn_.Get(BlockKey(extent, offset));
  if (!value) return {};
  if (!IsInFile(*value))
    return {static_cast<FileCompressionType>(value->front()), value->substr(1)};

  const FileRecord record = Decode(*value);
  const BlockFiles::Object& file = FileFor(extent.holder);
  // A file that is gone, or a slot that holds other bytes, were replaced after this view began.
  if (!file.is_open() ||
      !file.Read(BlockIndex(extent, offset), record.copy, buffer, record.length) ||
      XorOfWords({buffer, record.length}) != record.crc) {
    throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
  }
  return {record.type, {buffer, record.length}, record.crc};
}

size_t BlockReader::LoadRun(const Extent& extent, uint64_t offset, size_t most,
                            const std::function<char*(size_t)>& room, std::vector<uint32_t>& crcs) {
  if (extent.holder.cid() == 0 || most == 0) return 0;
  const uint64_t first = BlockIndex(extent, offset);
  const std::string prefix = KeyOf(extent.holder, Facet::kBlock);
  // The run ends at a gap, at a block not kept whole and plain in the file, and where the copy
  // changes, which puts the next block elsewhere in the file.
  const size_t before = crcs.size();
  size_t count = 0;
  int copy = 0;
  const auto take = [&](std::string_view key, std::string_view value) {
    if (LoadBigEndian<uint64_t>(&key[prefix.size()]) != first + count || value.empty() ||
        !IsInFile(value)) {
      return false;
    }
    const FileRecord record = Decode(value);
    if (record.type != FCT_OFF || record.length != kBlockSize) return false;
    if (count == 0) copy = record.copy;
    if (record.copy != copy) return false;
    crcs.push_back(record.crc);
    return ++count < most;
  };
  txn_.Scan(prefix, take, BlockKey(extent, offset));
  if (count == 0) return 0;

  const BlockFiles::Object& file = FileFor(extent.holder);
  char* const out = room(count);
  if (!file.is_open() || !file.Read(first, copy, out, count * kBlockSize)) {
    throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
  }
  for (size_t i = 0; i < count; ++i) {
    if (XorOfWords({out + i * kBlockSize, kBlockSize}) != crcs[before + i]) {
      throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
    }
  }
  return count;
}

const BlockFiles::Object& BlockReader::FileFor(const FidMsg& holder) {
  if (lent_ && lent_->is_open() && SameObject(lentFor_, holder)) return *lent_;
  if (!file_ || !SameObject(open_, holder)) {
    open_ = holder;
    file_.emplace(txn_.blocks(), open_.cid(), open_.cinum(), false);
  }
  return *file_;
}

StoredBlock LoadBlock(const Txn& txn, const Extent& extent, uint64_t offset, BlockBuffer& buffer) {
  return BlockReader(txn).Load(extent, offset, buffer.data());
}

uint64_t StoredBytes(std::string_view record) {
  if (record.empty()) return 0;
  return IsInFile(record) ? 1 + Decode(record).length : record.size();
}

bool PlacedBlocks::Place(Store& store, const FidMsg& holder, uint64_t first,
                         std::span<const Block> blocks) {
  file_.emplace(store.blocks(), holder.cid(), holder.cinum(), true);
  if (!file_->is_open()) return false;
  holder_ = holder;
  first_ = first;
  // Writers of these blocks come one at a time, so the copy that none of the records names stays
  // so until the lock goes, as long as the view below comes after the lock.
  file_->LockForWriting(first, first + blocks.size());
  std::vector<int> copies;
  {
    const Txn txn(store, Access::kRead);
    // An object that is gone may have passed its file on to a new one, whose blocks these are not.
    if (!txn.Get(KeyOf(holder, Facet::kInode))) return false;
    for (uint64_t index = first; index < first + blocks.size(); ++index) {
      const auto value = txn.Get(KeyOf(holder, Facet::kBlock, index));
      copies.push_back(value && IsInFile(*value) ? 1 - Decode(*value).copy : 0);
    }
  }
  std::vector<iovec> pieces;
  for (size_t i = 0; i < blocks.size();) {
    const size_t from = i;
    pieces.clear();
    for (; i < blocks.size() && copies[i] == copies[from]; ++i) {
      const std::string_view bytes = blocks[i].stored.bytes;
      pieces.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    }
    if (!file_->Write(first + from, copies[from], pieces)) return false;
  }
  records_.clear();
  placed_.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    placed_.push_back(blocks[i].stored);
    records_.push_back(
        Encode({blocks[i].stored.type, copies[i],
                static_cast<uint32_t>(blocks[i].stored.bytes.size()), blocks[i].crc}));
  }
  return true;
}

bool PlacedBlocks::Holds(const Extent& extent, uint64_t offset) const {
  if (records_.empty() || !SameObject(extent.holder, holder_) || offset < extent.base) return false;
  const uint64_t index = BlockIndex(extent, offset);
  return (offset - extent.base) % kBlockSize == 0 && index >= first_ &&
         index - first_ < records_.size();
}

void PlacedBlocks::Record(Txn& txn, Inode& file, const Extent& extent) {
  for (size_t i = 0; i < records_.size(); ++i) {
    const std::string key = KeyOf(holder_, Facet::kBlock, first_ + i);
    if (txn.PutNew(key, records_[i])) {
      CountBlocks(file, 1);
    } else {
      txn.Put(key, records_[i]);
    }
  }
  const uint64_t end = extent.base + (first_ + records_.size()) * kBlockSize;
  file.mutable_attr()->set_size(std::max(file.attr().size(), end));
  records_.clear();
}

std::vector<PlacedBlocks::Plain> PlacedBlocks::PlainBlocks(const Extent& extent) const {
  std::vector<Plain> plain;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (placed_[i].compressed() || placed_[i].bytes.size() != kBlockSize) continue;
    plain.push_back(
        {extent.base + (first_ + i) * kBlockSize, placed_[i].bytes, NameOf(holder_, records_[i])});
  }
  return plain;
}

std::string BlockName(const Txn& txn, const Extent& extent, uint64_t offset) {
  if (extent.holder.cid() == 0) return {};
  const auto record = txn.Get(BlockKey(extent, offset));
  return record ? NameOf(extent.holder, *record) : std::string();
}

std::string_view Expand(const StoredBlock& block, BlockBuffer& buffer) {
  if (block.compressed()) {
    Require(Inflate(block.type, block.bytes, buffer.data(), kBlockSize), EIO);
  } else if (block.bytes.size() == kBlockSize) {
    return block.bytes;
  } else {
    std::fill(std::ranges::copy(block.bytes, buffer.begin()).out, buffer.end(), 0);
  }
  return {buffer.data(), buffer.size()};
}

void WriteBlock(Txn& txn, Inode& file, const Extent& extent, uint64_t offset, StoredBlock block) {
  const uint64_t length = block.compressed() ? kBlockSize : block.bytes.size();
  BlockBuffer stored;
  const StoredBlock old = LoadBlock(txn, extent, offset, stored);
  if (old.bytes.empty()) CountBlocks(file, 1);

  std::string merged;
  if (length < kBlockSize) {
    BlockBuffer buffer;
    merged = old.compressed() ? Expand(old, buffer) : old.bytes;
    const size_t start = offset % kBlockSize;
    merged.resize(std::max(merged.size(), start + length));
    merged.replace(start, length, block.bytes);
    block.bytes = merged;
  }
  const char type = static_cast<char>(block.type);
  txn.Put(BlockKey(extent, offset), {&type, 1}, block.bytes);
  file.mutable_attr()->set_size(std::max(file.attr().size(), offset + length));
}

void PunchHole(Txn& txn, Inode& file, uint64_t begin, uint64_t end) {
  static constexpr BlockBuffer kZeros = {};
  const uint64_t size = file.attr().size();
  if (begin >= std::min(end, size)) return;
  for (const Extent& extent : AllExtents(txn, file)) {
    for (const uint64_t block : StoredBlocks(txn, extent, begin, end)) {
      const uint64_t blockEnd = std::min(block + kBlockSize, size);
      const uint64_t from = std::max(begin, block), to = std::min(end, blockEnd);
      if (from == block && to == blockEnd) {
        txn.Erase(BlockKey(extent, block));
        CountBlocks(file, -1);
      } else {
        WriteBlock(txn, file, extent, from, {FCT_OFF, {kZeros.data(), to - from}});
      }
    }
  }
}

void Truncate(Txn& txn, Inode& file, uint64_t size) {
  Require(file.attr().type() == FTRegular, IsDirectory(file) ? EISDIR : EINVAL);
  Require(size <= kMaxFileSize, EFBIG);
  if (size < file.attr().size()) {
    PunchHole(txn, file, size, kMaxFileSize);
    for (const Extent& extent : AllExtents(txn, file)) {
      if (extent.begin < size || SameObject(extent.holder, file.fid())) continue;
      txn.Erase(KeyOf(file.fid(), Facet::kChunk, extent.base / ChunkSpan(file)));
      DestroyInode(txn, extent.holder);
    }
  }
  file.mutable_attr()->set_size(size);
}

std::string ReadWholeFile(const Txn& txn, const Inode& file) {
  Require(file.attr().size() <= uint64_t{1} << 30, EFBIG);
  std::string contents;
  contents.reserve(file.attr().size() + kBlockSize);
  BlockReader reader(txn);
  BlockBuffer stored, buffer;
  for (Extent extent; contents.size() < file.attr().size();) {
    if (contents.size() >= extent.end) extent = ExtentAt(txn, file, contents.size());
    contents += Expand(reader.Load(extent, contents.size(), stored.data()), buffer);
  }
  contents.resize(file.attr().size());
  return contents;
}

std::string ReadFileRange(const Txn& txn, const Inode& file, uint64_t offset, uint64_t length) {
  const uint64_t end = std::min(file.attr().size(), offset + length);
  if (offset >= end) return {};
  const uint64_t from = offset / kBlockSize * kBlockSize;
  std::string contents;
  contents.reserve(end - from + kBlockSize);
  BlockReader reader(txn);
  BlockBuffer stored, buffer;
  for (Extent extent; from + contents.size() < end;) {
    const uint64_t at = from + contents.size();
    if (at >= extent.end) extent = ExtentAt(txn, file, at);
    const std::string_view block = Expand(reader.Load(extent, at, stored.data()), buffer);
    Require(!block.empty(), EIO);
    contents += block;
  }
  return contents.substr(offset - from, end - offset);
}

void ReplaceContents(Txn& txn, Inode& file, std::string_view contents) {
  Truncate(txn, file, 0);
  Extent extent;
  for (uint64_t offset = 0; offset < contents.size(); offset += kBlockSize) {
    if (offset >= extent.end) {
      extent = ExtentAt(txn, file, offset);
      if (extent.holder.cid() == 0) {
        extent.holder = AllocateChunk(txn, file, offset / ChunkSpan(file));
      }
    }
    WriteBlock(txn, file, extent, offset, {FCT_OFF, contents.substr(offset, kBlockSize)});
  }
}

}  // namespace vekt::fs::minicluster
