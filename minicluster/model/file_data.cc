#include "minicluster/model/file_data.h"

#include <algorithm>
#include <limits>

#include "minicluster/model/block_codec.h"
#include "minicluster/model/catalog.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint64_t kMaxFileSize = std::numeric_limits<int64_t>::max();

uint64_t BytesInPrimary(const Inode& file) {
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
  return KeyOf(extent.holder, Facet::kBlock, (offset - extent.base) / kBlockSize);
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

Inode FileOf(const Txn& txn, const Inode& holder) {
  if (holder.attr().type() == FTFilelet) return LoadInode(txn, holder.attr().parent());
  Require(holder.attr().type() == FTRegular, IsDirectory(holder) ? EISDIR : EINVAL);
  return holder;
}

Extent ExtentOf(const Inode& file, const Inode& holder) {
  if (holder.attr().type() != FTFilelet) return PrimaryExtent(file);
  return ChunkExtent(file, holder.chunkindex(), holder.fid());
}

Extent ExtentAt(const Txn& txn, const Inode& file, uint64_t offset) {
  if (offset < BytesInPrimary(file)) return PrimaryExtent(file);
  const uint64_t index = offset / ChunkSpan(file);
  return ChunkExtent(file, index, FindChunk(txn, file, index).value_or(FidMsg()));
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

StoredBlock LoadBlock(const Txn& txn, const Extent& extent, uint64_t offset) {
  if (extent.holder.cid() == 0) return {};
  const auto value = txn.Get(BlockKey(extent, offset));
  if (!value) return {};
  return {static_cast<FileCompressionType>(value->front()), value->substr(1)};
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
  const StoredBlock old = LoadBlock(txn, extent, offset);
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
  BlockBuffer buffer;
  for (Extent extent; contents.size() < file.attr().size();) {
    if (contents.size() >= extent.end) extent = ExtentAt(txn, file, contents.size());
    contents += Expand(LoadBlock(txn, extent, contents.size()), buffer);
  }
  contents.resize(file.attr().size());
  return contents;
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
