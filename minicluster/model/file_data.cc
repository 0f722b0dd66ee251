/*
 * Maps offsets of a file onto the objects that hold its bytes, a primary and its chunks, and
 * reads, writes, punches and truncates blocks there. An extent names a holder and the offsets it
 * covers, and block indexes count from the extent's base. Reads go from ExtentAt through
 * BlockReader to Expand, which turns whatever is stored, or nothing, into a whole block. Writes go
 * through WriteBlock inside a transaction, or PlacedBlocks::Place puts the bytes in the block file
 * first and Record enters them later. Functions that take a mutable file inode change its size and
 * block counts in memory only, so the caller has to save it.
 */
#include "minicluster/model/file_data.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "base/byte_order.h"
#include "minicluster/model/block_codec.h"
#include "minicluster/model/block_records.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/tier_data.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

// The signed limit rather than the unsigned one, so that rounding an extent's end up to a block
// cannot wrap in uint64_t.
constexpr uint64_t kMaxFileSize = std::numeric_limits<int64_t>::max();

uint64_t BlockIndex(const Extent& extent, uint64_t offset) {
  return (offset - extent.base) / kBlockSize;
}

uint64_t BytesInPrimary(const Inode& file) {
  // A chunk that no file holds yet keeps all its bytes, counted from its own start.
  if (file.attr().type() == FTFilelet) return kMaxFileSize;
  // Zero makes the primary's extent empty, so ExtentAt sends every offset to a chunk and ExtentsIn
  // drops the primary.
  if (!file.attr().datainprimaryfid()) return 0;
  return file.attr().chunksize() == 0 ? kMaxFileSize : kPrimaryBytes;
}

// A chunk size of 0 means one chunk without a bound: dividing an offset below the maximum by this
// span gives index 0, and there is no division by zero.
uint64_t ChunkSpan(const Inode& file) {
  return file.attr().chunksize() == 0 ? kMaxFileSize : file.attr().chunksize();
}

Extent PrimaryExtent(const Inode& file) { return {file.fid(), 0, 0, BytesInPrimary(file)}; }

// The base stays at index * span even where the primary covers the start of chunk 0; only begin
// moves up. Block indexes in chunk 0 therefore equal those in the file, and its first blocks are
// left unused. If the primary reaches past the chunk's end, begin is not below end and the extent
// is empty.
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

// The holder's identity goes in front, uniquifier included, so equal record bytes in two objects,
// or in an object that reuses the same container and number, give different names.
std::string NameOf(const FidMsg& holder, std::string_view record) {
  return MakeKey(holder.cid(), holder.cinum(), holder.uniq()) + std::string(record);
}

void CountBlocks(Inode& file, int change) {
  file.mutable_attr()->set_nblocks(file.attr().nblocks() + change);
  file.mutable_attr()->set_lblocks(file.attr().nblocks());
}

// The number of stored blocks in the extent.
uint64_t StoredBlocks(const Txn& txn, const Extent& extent) {
  // Counting starts at begin, not base, so the primary's share is not looked for in chunk 0. A
  // record may cover several blocks and reach over either edge, hence the clamping to both: a
  // record of blocks 2 to 9 seen from first 4 adds 6.
  const uint64_t first = BlockIndex(extent, extent.begin);
  const uint64_t end = (extent.end - extent.base + kBlockSize - 1) / kBlockSize;
  uint64_t blocks = 0;
  VisitRecords(txn, extent.holder, first, end, [&](const BlockRecord& record) {
    blocks += std::min(end, record.end()) - std::max(first, record.first());
    return true;
  });
  return blocks;
}

}  // namespace

// A parent in the chunk's own attributes is not enough: the file's entry for that index must name
// this very object. A chunk allocated but not adopted, or one whose place another object took, is
// not held.
bool IsHeld(const Txn& txn, const Inode& chunk) {
  if (!chunk.attr().has_parent()) return false;
  const auto held =
      txn.Find<FidMsg>(KeyOf(chunk.attr().parent(), Facet::kChunk, chunk.chunkindex()));
  return held && SameObject(*held, chunk.fid());
}

// A chunk that no file holds stands as its own file, which is why BytesInPrimary gives such an
// object an unbounded primary extent. Only regular files and chunks pass; the rest fail with
// EISDIR or EINVAL.
Inode FileOf(const Txn& txn, const Inode& holder) {
  if (holder.attr().type() == FTFilelet) {
    return IsHeld(txn, holder) ? LoadInode(txn, holder.attr().parent()) : holder;
  }
  Require(holder.attr().type() == FTRegular, IsDirectory(holder) ? EISDIR : EINVAL);
  return holder;
}

// Expects the file that FileOf gave for this holder. The comparison of ids catches the chunk that
// is its own file, whose bytes count from its own start.
Extent ExtentOf(const Inode& file, const Inode& holder) {
  if (holder.attr().type() != FTFilelet || SameObject(file.fid(), holder.fid())) {
    return PrimaryExtent(file);
  }
  return ChunkExtent(file, holder.chunkindex(), holder.fid());
}

// For a chunk that was never written the extent has its proper bounds but an empty holder, with
// cid 0. Readers take that as a hole; a writer must allocate the chunk first, as ReplaceContents
// does.
Extent ExtentAt(const Txn& txn, const Inode& file, uint64_t offset) {
  if (offset < BytesInPrimary(file)) return PrimaryExtent(file);
  const uint64_t index = offset / ChunkSpan(file);
  return ChunkExtent(file, index, FindChunk(txn, file, index).value_or(FidMsg()));
}

// Gives the primary and existing chunks that overlap the half-open range from begin to end; chunks
// never written are left out, so the result can have gaps. The extents are not cut to the range.
std::vector<Extent> ExtentsIn(const Txn& txn, const Inode& file, uint64_t begin, uint64_t end) {
  std::vector<Extent> extents = AllExtents(txn, file);
  std::erase_if(extents, [&](const Extent& extent) {
    return extent.begin >= extent.end || extent.end <= begin || extent.begin >= end;
  });
  return extents;
}

AttrMsg AttributesOfChunk(const Txn& txn, const Inode& chunk) {
  const Inode file = FileOf(txn, chunk);
  const Extent extent = ExtentOf(file, chunk);
  AttrMsg attr = file.attr();
  attr.set_type(FTFilelet);
  // Counted from the base, so chunk 0 includes the bytes that the primary keeps. With a span of
  // 100 and a file of 250 bytes, chunk 1 reports 100, chunk 2 reports 50, and a chunk beyond the
  // end is clamped to 0.
  attr.set_size(std::clamp(attr.size(), extent.base, extent.end) - extent.base);
  const uint64_t blocks = StoredBlocks(txn, extent);
  attr.set_nblocks(blocks);
  attr.set_lblocks(blocks);
  *attr.mutable_parent() = file.fid();
  return attr;
}

// A client that syncs a file adds up the sizes of its chunks' replies, and takes the primary's
// only when no chunk gave one. So a chunk answers for the bytes from the end of the chunk before
// it that exists, or from the file's start, to its own end, and the last chunk to the file's end:
// the primary's share and the chunks never written are counted too.
AttrMsg SyncedAttributesOfChunk(const Txn& txn, const Inode& chunk) {
  // With a span of 100, a size of 250 and only chunks 0 and 2 present, chunk 0 answers for 0 to
  // 100 and chunk 2 for 100 to 250, which adds up to 250. This needs the chunks listed in index
  // order. A chunk absent from the list answers for the whole size.
  const Inode file = FileOf(txn, chunk);
  AttrMsg attr = AttributesOfChunk(txn, chunk);
  const uint64_t size = file.attr().size();
  const std::vector<FidMsg> chunks = txn.LoadAll<FidMsg>(KeyOf(file.fid(), Facet::kChunk));
  const auto mine = std::ranges::find_if(
      chunks, [&](const FidMsg& other) { return SameObject(other, chunk.fid()); });
  uint64_t from = 0;
  if (mine != chunks.begin() && mine != chunks.end()) {
    const Inode before = LoadInode(txn, *std::prev(mine));
    from = std::min(size, ChunkExtent(file, before.chunkindex(), before.fid()).end);
  }
  const bool last = mine == chunks.end() || std::next(mine) == chunks.end();
  const uint64_t to =
      last ? size : std::min(size, ChunkExtent(file, chunk.chunkindex(), chunk.fid()).end);
  attr.set_size(std::max(to, from) - from);
  return attr;
}

// Only the block counts are narrowed to the primary; the size stays that of the whole file.
AttrMsg AttributesOfPrimary(const Txn& txn, const Inode& file) {
  const Extent extent = PrimaryExtent(file);
  AttrMsg attr = file.attr();
  const uint64_t blocks = StoredBlocks(txn, extent);
  attr.set_nblocks(blocks);
  attr.set_lblocks(blocks);
  return attr;
}

// Rounds up, so with a span of 100 a size of 100 gives 1 and 101 gives 2. It counts by size alone,
// so chunks that do not exist are included.
uint64_t ChunkCount(const Inode& file) {
  return file.attr().size() == 0 ? 0 : (file.attr().size() - 1) / ChunkSpan(file) + 1;
}

std::optional<FidMsg> FindChunk(const Txn& txn, const Inode& file, uint64_t index) {
  return txn.Find<FidMsg>(KeyOf(file.fid(), Facet::kChunk, index));
}

// Safe to repeat for the same index, since a chunk already entered is returned as it is.
FidMsg AllocateChunk(Txn& txn, const Inode& file, uint64_t index) {
  if (const auto existing = FindChunk(txn, file, index)) return *existing;
  // Keeps (index + 1) * span within the maximum, so the extent's bounds cannot overflow. With an
  // unbounded span only index 0 passes.
  Require(index < kMaxFileSize / ChunkSpan(file), EFBIG);

  const VolumeRecord volume = VolumeOf(txn, file.fid().cid());
  // Container 0 of the volume is passed over and successive chunks go round the others: with 5
  // containers and a file numbered 10, chunks 0, 1 and 2 land in containers 3, 4 and 1. The volume
  // must have at least two containers for the remainder to be defined.
  const auto slot = static_cast<int>((file.fid().cinum() + index) % (volume.containers_size() - 1));
  Inode chunk = AllocateInode(txn, volume.containers(1 + slot), FTFilelet);
  *chunk.mutable_attr()->mutable_parent() = file.fid();
  chunk.set_chunkindex(index);
  Save(txn, chunk);
  // The link runs both ways, parent and index in the chunk and the entry under the file; IsHeld
  // needs both to agree.
  txn.Save(KeyOf(file.fid(), Facet::kChunk, index), chunk.fid());
  return chunk.fid();
}

// Makes an existing object chunk `index` of the file, keeping the blocks it already has. Unlike
// AllocateChunk it does not look for a chunk at that index, so the caller must know that the place
// is free.
void AdoptChunk(Txn& txn, const Inode& file, uint64_t index, Inode& object) {
  object.mutable_attr()->set_type(FTFilelet);
  *object.mutable_attr()->mutable_parent() = file.fid();
  object.set_chunkindex(index);
  object.clear_expires();
  Save(txn, object);
  txn.Save(KeyOf(file.fid(), Facet::kChunk, index), object.fid());
}

// A hole gives an empty block, which Expand turns into zeros. For a block kept in a slot the
// result points into `buffer`, which must outlive it. Throws Overtaken when the bytes no longer
// match the record, so the caller can start again from a newer view.
StoredBlock BlockReader::Load(const Extent& extent, uint64_t offset, char* buffer) {
  if (extent.holder.cid() == 0) return {};
  const uint64_t index = BlockIndex(extent, offset);
  const std::optional<BlockRecord> record = RecordOf(txn_, extent.holder, index);
  if (!record) return {};
  if (!record->inSlots()) return {record->type(), record->bytes()};

  const SlotEntry entry = record->Entry(index);
  const BlockFiles::Object& file = FileFor(extent.holder);
  // A file that is gone, or a slot that holds other bytes, were replaced after this view began.
  if (!file.is_open() || !file.Read(index, entry.copy, buffer, entry.length) ||
      XorOfWords({buffer, entry.length}) != entry.crc) {
    throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
  }
  return {entry.type, {buffer, entry.length}, entry.crc};
}

// Reads as many consecutive full, uncompressed blocks as one file read can deliver, up to `most`,
// and appends their checksums to `crcs`. Zero means that the block at `offset` itself does not
// qualify, and the caller has to use Load for it. `room` is asked for space only once the count is
// known.
size_t BlockReader::LoadRun(const Extent& extent, uint64_t offset, size_t most,
                            const std::function<char*(size_t)>& room, std::vector<uint32_t>& crcs) {
  if (extent.holder.cid() == 0 || most == 0) return 0;
  const uint64_t first = BlockIndex(extent, offset);
  // The run ends at a gap, at a block not kept whole and plain in the file, and where the copy
  // changes, which puts the next block elsewhere in the file.
  const size_t before = crcs.size();
  size_t count = 0;
  int copy = 0;
  const auto take = [&](const BlockRecord& record) {
    // A record may begin before the wanted block, but one that begins after it leaves a gap.
    if (record.first() > first + count || !record.inSlots()) return false;
    for (uint64_t index = first + count; index < record.end() && count < most; ++index) {
      const SlotEntry entry = record.Entry(index);
      if (entry.type != FCT_OFF || entry.length != kBlockSize) return false;
      if (count == 0) copy = entry.copy;
      if (entry.copy != copy) return false;
      crcs.push_back(entry.crc);
      ++count;
    }
    return count < most;
  };
  VisitRecords(txn_, extent.holder, first, first + most, take);
  if (count == 0) return 0;

  const BlockFiles::Object& file = FileFor(extent.holder);
  char* const out = room(count);
  if (!file.is_open() || !file.Read(first, copy, out, count * kBlockSize)) {
    throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
  }
  for (size_t i = 0; i < count; ++i) {
    // `crcs` may hold entries of earlier runs, so this run's start at `before`.
    if (XorOfWords({out + i * kBlockSize, kBlockSize}) != crcs[before + i]) {
      throw Overtaken{extent.holder.cid(), extent.holder.cinum()};
    }
  }
  return count;
}

// Prefers the lent file if it belongs to this holder, else keeps the last one opened, so a run of
// reads from one object opens it once. The reference holds until a call for another holder
// replaces the file.
const BlockFiles::Object& BlockReader::FileFor(const FidMsg& holder) {
  if (lent_ && lent_->is_open() && SameObject(lentFor_, holder)) return *lent_;
  if (!file_ || !SameObject(open_, holder)) {
    open_ = holder;
    file_.emplace(txn_.blocks(), open_.cid(), open_.cinum(), false);
  }
  return *file_;
}

// Sets up a reader for a single block; loops should keep one BlockReader so that the file stays
// open between blocks.
StoredBlock LoadBlock(const Txn& txn, const Extent& extent, uint64_t offset, BlockBuffer& buffer) {
  return BlockReader(txn).Load(extent, offset, buffer.data());
}

uint64_t StoredBytes(std::string_view record) { return RecordedBytes(record); }

// Writes the bytes before any record names them, each into the copy of its slot that is not in
// use, so readers keep seeing the old block until Record's transaction takes effect. The given
// bytes are only viewed, not copied, and must live until Record or the last use of PlainBlocks.
bool PlacedBlocks::Place(Store& store, const FidMsg& holder, uint64_t first,
                         std::span<const Block> blocks) {
  file_.emplace(store.blocks(), holder.cid(), holder.cinum(), true);
  if (!file_->is_open()) return false;
  holder_ = holder;
  first_ = first;
  // Writers of these blocks come one at a time, so the copy that none of the records names stays
  // so until the lock goes, as long as the view below comes after the lock.
  file_->LockForWriting(first, first + blocks.size());
  const uint64_t end = first + blocks.size();
  std::vector<int> copies(blocks.size(), 0);
  {
    const Txn txn(store, Access::kRead);
    // An object that is gone may have passed its file on to a new one, whose blocks these are not.
    if (!txn.Get(KeyOf(holder, Facet::kInode))) return false;
    VisitRecords(txn, holder, first, end, [&](const BlockRecord& record) {
      if (!record.inSlots()) return true;
      for (uint64_t index = std::max(first, record.first()); index < std::min(end, record.end());
           ++index) {
        // Copies are 0 and 1, so a block now in copy 1 goes to copy 0 and the reverse. Blocks
        // without a slot entry keep the initial 0.
        copies[index - first] = 1 - record.Entry(index).copy;
      }
      return true;
    });
  }
  std::vector<iovec> pieces;
  for (size_t i = 0; i < blocks.size();) {
    const size_t from = i;
    pieces.clear();
    // Neighbours bound for the same copy go out in one write: copies 0, 0, 1 make two writes, the
    // second starting at first + 2.
    for (; i < blocks.size() && copies[i] == copies[from]; ++i) {
      const std::string_view bytes = blocks[i].stored.bytes;
      pieces.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    }
    if (!file_->Write(first + from, copies[from], pieces)) return false;
  }
  entries_.clear();
  placed_.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    placed_.push_back(blocks[i].stored);
    AppendEntry(entries_, {blocks[i].stored.type, copies[i],
                           static_cast<uint32_t>(blocks[i].stored.bytes.size()), blocks[i].crc});
  }
  return true;
}

bool PlacedBlocks::Holds(const Extent& extent, uint64_t offset) const {
  // The check against the base comes before BlockIndex, whose unsigned subtraction would wrap for
  // a smaller offset.
  if (placed_.empty() || !SameObject(extent.holder, holder_) || offset < extent.base) return false;
  const uint64_t index = BlockIndex(extent, offset);
  return (offset - extent.base) % kBlockSize == 0 && index >= first_ &&
         index - first_ < placed_.size();
}

// The extent must be that of the holder given to Place, since first_ counts from its base. Clears
// what was placed, so PlainBlocks has to be called before it.
void PlacedBlocks::Record(Txn& txn, Inode& file, const Extent& extent) {
  const uint64_t count = placed_.size();
  // Only blocks that were not there before raise the count: placing 8 over 3 stored ones adds 5.
  const uint64_t had = EraseBlocks(txn, holder_, first_, first_ + count);
  PutRun(txn, holder_, first_, entries_);
  CountBlocks(file, static_cast<int>(count - had));
  // Each placed block counts as whole, even if its stored bytes are fewer.
  const uint64_t end = extent.base + (first_ + count) * kBlockSize;
  file.mutable_attr()->set_size(std::max(file.attr().size(), end));
  entries_.clear();
  placed_.clear();
}

std::vector<PlacedBlocks::Plain> PlacedBlocks::PlainBlocks(const Extent& extent) const {
  std::vector<Plain> plain;
  if (placed_.empty()) return plain;
  // The entries as a run of their own, for the name that a record gives each.
  const BlockRecord run(first_, entries_);
  for (size_t i = 0; i < placed_.size(); ++i) {
    if (placed_[i].compressed() || placed_[i].bytes.size() != kBlockSize) continue;
    // Built from the same parts as BlockName, so the name matches what BlockName gives once the
    // entries are recorded.
    plain.push_back({extent.base + (first_ + i) * kBlockSize, placed_[i].bytes,
                     NameOf(holder_, run.EntryBytes(first_ + i))});
  }
  return plain;
}

// An empty name stands for a hole. A block kept in its record is named by the record's whole
// value, contents included; one in a slot by its entry alone.
std::string BlockName(const Txn& txn, const Extent& extent, uint64_t offset) {
  if (extent.holder.cid() == 0) return {};
  const uint64_t index = BlockIndex(extent, offset);
  const std::optional<BlockRecord> record = RecordOf(txn, extent.holder, index);
  if (!record) return {};
  return NameOf(extent.holder, record->inSlots() ? record->EntryBytes(index) : record->value());
}

// Yields a full block in every case. A full plain block is returned without copying, so the result
// may point into the block's own bytes or into `buffer`, and both must outlive it.
std::string_view Expand(const StoredBlock& block, BlockBuffer& buffer) {
  if (block.compressed()) {
    Require(Inflate(block.type, block.bytes, buffer.data(), kBlockSize), EIO);
  } else if (block.bytes.size() == kBlockSize) {
    return block.bytes;
  } else {
    // A short block is one whose tail was never written: 100 stored bytes are followed by zeros,
    // and an empty block becomes all zeros.
    std::fill(std::ranges::copy(block.bytes, buffer.begin()).out, buffer.end(), 0);
  }
  return {buffer.data(), buffer.size()};
}

// The holder must exist, and the bytes must not cross a block boundary. A compressed block always
// replaces the whole block, so it must start on a boundary.
void WriteBlock(Txn& txn, Inode& file, const Extent& extent, uint64_t offset, StoredBlock block) {
  const uint64_t length = block.compressed() ? kBlockSize : block.bytes.size();
  BlockBuffer stored;
  const StoredBlock old = LoadBlock(txn, extent, offset, stored);

  // Declared outside the branch because block.bytes points into it until PutBlock.
  std::string merged;
  if (length < kBlockSize) {
    BlockBuffer buffer;
    merged = old.compressed() ? Expand(old, buffer) : old.bytes;
    const size_t start = offset % kBlockSize;
    // Growing fills with zeros: writing 50 bytes at 200 over a block of 100 gives 250 bytes, with
    // zeros from 100 to 199. A longer old block keeps its tail.
    merged.resize(std::max(merged.size(), start + length));
    merged.replace(start, length, block.bytes);
    block.bytes = merged;
  }
  const uint64_t index = BlockIndex(extent, offset);
  if (EraseBlocks(txn, extent.holder, index, index + 1) == 0) CountBlocks(file, 1);
  PutBlock(txn, extent.holder, index, block.type, block.bytes);
  file.mutable_attr()->set_size(std::max(file.attr().size(), offset + length));
}

void PunchHole(Txn& txn, Inode& file, uint64_t begin, uint64_t end) {
  static constexpr BlockBuffer kZeros = {};
  const uint64_t size = file.attr().size();
  if (begin >= std::min(end, size)) return;
  for (const Extent& extent : AllExtents(txn, file)) {
    const uint64_t low = std::max(begin, extent.base), high = std::min({end, size, extent.end});
    if (low >= high) continue;
    // The blocks that the hole covers, up to the file's end, go. The first and the last it may
    // cover in part: of those, what lies outside it is kept.
    const uint64_t first = BlockIndex(extent, low), last = BlockIndex(extent, high - 1);
    uint64_t wholeFirst = first, wholeEnd = last + 1;
    for (const uint64_t index : {first, last}) {
      const uint64_t block = extent.base + index * kBlockSize;
      // The last block counts as covered once the hole reaches the file's end, so it is dropped
      // instead of being filled with zeros.
      const uint64_t blockEnd = std::min(block + kBlockSize, size);
      const uint64_t from = std::max(begin, block), to = std::min(end, blockEnd);
      // With 100-byte blocks and a hole from 150 to 400 in a 1000-byte file, block 1 is covered in
      // part and gets zeros from 150 to 199, while blocks 2 and 3 are erased.
      if (from == block && to == blockEnd) continue;
      if (index == first) wholeFirst = first + 1;
      if (index == last) wholeEnd = last;
      // A block that is not stored already reads as zeros, so writing it would only use up space.
      if (RecordOf(txn, extent.holder, index)) {
        WriteBlock(txn, file, extent, from, {FCT_OFF, {kZeros.data(), to - from}});
      }
      // When the hole lies inside one block, a second pass would write the same zeros again.
      if (first == last) break;
    }
    if (wholeFirst < wholeEnd) {
      CountBlocks(file, -static_cast<int>(EraseBlocks(txn, extent.holder, wholeFirst, wholeEnd)));
    }
  }
}

void Truncate(Txn& txn, Inode& file, uint64_t size) {
  Require(file.attr().type() == FTRegular, IsDirectory(file) ? EISDIR : EINVAL);
  Require(size <= kMaxFileSize, EFBIG);
  if (size < file.attr().size()) {
    RecallForChange(txn, file, size, kMaxFileSize);
    // Must run before the size is set, as PunchHole stops at the file's current size. It also
    // zeroes the rest of the block that the new end cuts, so growing the file later does not bring
    // old bytes back.
    PunchHole(txn, file, size, kMaxFileSize);
    for (const Extent& extent : AllExtents(txn, file)) {
      // Chunks that begin at or after the new end are removed, entry and object both; the primary
      // stays even at size 0.
      if (extent.begin < size || SameObject(extent.holder, file.fid())) continue;
      txn.Erase(KeyOf(file.fid(), Facet::kChunk, extent.base / ChunkSpan(file)));
      DestroyInode(txn, extent.holder);
    }
  }
  // Growing needs no more than this, since the added range has no blocks and reads as zeros.
  file.mutable_attr()->set_size(size);
}

std::string ReadWholeFile(const Txn& txn, const Inode& file) {
  Require(file.attr().size() <= uint64_t{1} << 30, EFBIG);
  std::string contents;
  // The last block is expanded in full and cut off afterwards, hence the extra room.
  contents.reserve(file.attr().size() + kBlockSize);
  BlockReader reader(txn);
  BlockBuffer stored, buffer;
  for (Extent extent; contents.size() < file.attr().size();) {
    // The extent is looked up again only when the position passes its end, which relies on a fresh
    // Extent ending at 0.
    if (contents.size() >= extent.end) extent = ExtentAt(txn, file, contents.size());
    contents += Expand(reader.Load(extent, contents.size(), stored.data()), buffer);
  }
  contents.resize(file.attr().size());
  return contents;
}

std::string ReadFileRange(const Txn& txn, const Inode& file, uint64_t offset, uint64_t length) {
  const uint64_t end = std::min(file.attr().size(), offset + length);
  if (offset >= end) return {};
  // Reading starts on a block boundary. If blocks were 4096 bytes, offset 5000 with length 100
  // would read from 4096 and return 100 bytes from position 904.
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

// Truncating first removes the old chunks, so each one needed is allocated anew when its first
// block is written. The holder is then kept in `extent` for the blocks that follow.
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
