// The file server: reading and writing, chunks, and files without a name.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "minicluster/model/block_codec.h"
#include "minicluster/model/spill_files.h"
#include "minicluster/model/tier_data.h"
#include "minicluster/services/client_memory.h"
#include "minicluster/services/replies.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"

namespace vekt::fs::minicluster {
namespace {

constexpr int kDamagedInTransit = 119;  // The client checks its own copy and sends it again.
constexpr uint32_t kMaxTransfer = 64 << 20;
constexpr uint32_t kMaxChunksListed = 1024;

// Returns the file offset of [offset, offset + count) of the extent's holder, which must not stray
// into what another object holds.
uint64_t FileOffset(const Extent& extent, uint64_t offset, uint32_t count) {
  const uint64_t span = extent.end - extent.base;
  Require(offset >= extent.begin - extent.base && offset <= span && count <= span - offset, EINVAL);
  return extent.base + offset;
}

// Where the blocks of a read go: behind the reply, or into the client's pages.
class BlockSink {
 public:
  BlockSink(Call& call, const ReadFileRequest& request, ReadFileResponse& reply, uint64_t count)
      : request_(request), reply_(reply), data_(call.replyData), used_(data_.size()) {
    if (!request.isremote()) memory_ = ClientMemory::Attach(request.shmsegid());
    reply.set_isremote(request.isremote());
    if (!memory_) data_.reserve(used_ + count + kBlockSize);
  }
  ~BlockSink() { data_.resize(used_); }

  // Where a block read from a file had best be put, so that Add need not move it.
  char* Room() {
    if (memory_) return scratch_.data();
    data_.resize(used_ + kBlockSize);
    return data_.data() + used_;
  }

  // Whether whole blocks may be read straight into the reply, for AddWhole.
  bool TakesRuns() const { return !memory_; }
  // Room for `count` whole blocks behind what the reply holds.
  char* RoomForRun(size_t count) {
    data_.resize(used_ + count * kBlockSize);
    return data_.data() + used_;
  }
  // Adds the whole plain blocks that were read into the room, one for each checksum.
  void AddWhole(std::span<const uint32_t> crcs) {
    for (const uint32_t crc : crcs) {
      ReadResponseBlockInfo& info = *reply_.add_blockinfo();
      info.set_length(kBlockSize);
      info.set_crc(crc);
      info.set_iscompressed(false);
    }
    used_ += crcs.size() * kBlockSize;
  }

  void Add(const StoredBlock& block, size_t offsetInBlock) {
    const int index = reply_.blockinfo_size();
    ReadResponseBlockInfo& info = *reply_.add_blockinfo();
    info.set_length(block.bytes.size());
    info.set_crc(offsetInBlock == 0 && block.crc ? *block.crc
                                                 : XorOfWords(block.bytes, offsetInBlock));
    info.set_iscompressed(block.compressed());
    if (block.compressed()) info.set_compressortype(block.type);
    if (!memory_) {
      // It may lie at the room already, or a little behind it.
      std::memmove(data_.data() + used_, block.bytes.data(), block.bytes.size());
      used_ += block.bytes.size();
      return;
    }
    Require(index < request_.shmindex_size() && request_.shmindex(index) >= 0, EINVAL);
    const auto page = memory_->Slice(request_.shmindex(index) * kBlockSize, kBlockSize);
    Require(offsetInBlock + block.bytes.size() <= page.size(), EINVAL);
    // Not std::ranges::copy, which this compiler makes a loop of single bytes.
    std::memcpy(page.data() + offsetInBlock, block.bytes.data(), block.bytes.size());
  }

 private:
  const ReadFileRequest& request_;
  ReadFileResponse& reply_;
  std::string& data_;
  size_t used_;  // Of data_, whose rest is room.
  std::shared_ptr<const ClientMemory> memory_;
  BlockBuffer scratch_;
};

// The blocks that a read of one object asks for, held still from before its view of the store
// until its reply is made: their writers wait, and so cannot replace what it found recorded.
struct StagedRead {
  std::optional<BlockFiles::Object> object;
};

StagedRead StageRead(Store& store, const Invocation&, const ReadFileRequest& request) {
  StagedRead staged;
  const uint64_t first = request.offset() / kBlockSize;
  if (request.has_filepath() || request.offset() > INT64_MAX - kMaxTransfer - kBlockSize) {
    return staged;  // What it reads is found only later, or not at all.
  }
  staged.object.emplace(store.blocks(), request.fid().cid(), request.fid().cinum(), false);
  const uint64_t end =
      (request.offset() + std::min(request.count(), kMaxTransfer) + kBlockSize - 1) / kBlockSize;
  if (staged.object->is_open() && end > first) staged.object->LockForReading(first, end);
  return staged;
}

// Sends [begin, end) of the file. `extent` is where it begins, or empty.
void SendBlocks(Call& call, const ReadFileRequest& request, ReadFileResponse& reply,
                const Inode& file, Extent extent, uint64_t begin, uint64_t end,
                const StagedRead& staged) {
  const uint32_t bestType =
      call.invocation.procedure == FileReadMCProc ? request.maxcompressortype() : uint32_t{FCT_LZF};
  BlockSink sink(call, request, reply, end - begin);
  BlockReader reader(call.txn);
  if (staged.object) reader.Lend(request.fid(), *staged.object);
  BlockBuffer buffer;
  std::vector<uint32_t> crcs;
  for (uint64_t offset = begin; offset < end;) {
    if (offset >= extent.end) extent = ExtentAt(call.txn, file, offset);
    if (sink.TakesRuns() && offset % kBlockSize == 0) {
      // Whole blocks that lie end to end in their file are read in one go, straight into the
      // reply; the rest, one at a time.
      const size_t most = (std::min(end, extent.end) - offset) / kBlockSize;
      crcs.clear();
      const auto room = [&](size_t count) { return sink.RoomForRun(count); };
      if (const size_t count = reader.LoadRun(extent, offset, most, room, crcs)) {
        sink.AddWhole(crcs);
        offset += count * kBlockSize;
        continue;
      }
    }
    const uint64_t start = offset % kBlockSize, length = std::min(kBlockSize - start, end - offset);
    StoredBlock block = reader.Load(extent, offset, sink.Room());
    // A client expects no compressed block of a file that says it has none.
    const bool asStored = block.compressed() && length == kBlockSize &&
                          static_cast<uint32_t>(block.type) <= bestType &&
                          file.attr().cancompress();
    const bool whole = !block.compressed() && block.bytes.size() == kBlockSize && start == 0 &&
                       length == kBlockSize;
    if (!asStored && !whole) block = {FCT_OFF, Expand(block, buffer).substr(start, length)};
    sink.Add(block, start);
    offset += length;
  }
}

void Read(Call& call, const ReadFileRequest& request, ReadFileResponse& reply, StagedRead& staged) {
  const Inode holder = request.has_filepath()
                           ? Resolve(call.txn, call.Target(request.dirfid()), request.filepath())
                           : call.Target(request.fid());
  const Inode file = FileOf(call.txn, holder);
  RequirePermission(call.caller, file, kMayRead, request.checkpermsforowner());
  Require(request.count() <= kMaxTransfer, EINVAL);

  // A client that still asks for the attributes cannot know the layout: it reads the file as one.
  Extent extent;
  uint64_t begin = request.offset();
  if (!request.needrespattrs() || holder.attr().type() == FTFilelet) {
    extent = ExtentOf(file, holder);
    begin = FileOffset(extent, request.offset(), request.count());
  }
  const uint64_t left = file.attr().size() - std::min(begin, file.attr().size());
  const uint64_t count = std::min<uint64_t>(request.count(), left);
  // Offloaded bytes are not here to send: the client follows them into the tier.
  Require(!TouchesPurged(call.txn, file, begin, begin + count), kMovedToTier);
  if (request.has_tieredaccesstoken()) {
    RequireTieredAccess(call, holder.fid(), request.tieredaccesstoken(), begin, count);
  }
  SendBlocks(call, request, reply, file, extent, begin, begin + count, staged);

  reply.set_count(count);
  reply.set_eof(count == left);
  reply.set_lblocks(file.attr().lblocks());
  if (request.needrespattrs()) {
    *reply.mutable_attr() = file.attr();
    *reply.mutable_child() = file.fid();
  }
  if (call.invocation.ticket && !call.replyData.empty() &&
      (request.wiresecurityenabled() || file.attr().wiresecurityenabled())) {
    *reply.mutable_datakey() = RandomKey();
    call.replyData = Seal(reply.datakey(), call.replyData);
    reply.set_encryptedlength(call.replyData.size());
  }
}

// The blocks of a write, end to end: as they came, or else brought into `storage`.
std::string_view WrittenBytes(const Invocation& invocation, const WriteFileRequest& request,
                              std::string& storage) {
  const std::string_view data = invocation.data;
  if (!request.isremote()) {
    Require(data.empty(), EINVAL);
    const auto memory = ClientMemory::Attach(request.shmsegid());
    storage.reserve(std::min(request.count(), kMaxTransfer));
    for (const WriteRequestBlockInfo& block : request.blockinfo()) {
      for (const ShmIovec& piece : block.shmiov()) {
        // The pieces are counted by the request alone, so their sum is bounded here.
        Require(piece.len() <= kBlockSize && storage.size() + piece.len() <= kMaxTransfer, EINVAL);
        storage.append(memory->Slice(piece.base(), piece.len()).data(), piece.len());
      }
    }
    return storage;
  }
  if (!request.has_datakey()) return data;
  Require(request.encryptedlength() == data.size(), EINVAL);
  std::optional<std::string> opened = Unseal(request.datakey(), data);
  Require(opened.has_value(), kDamagedInTransit);
  return storage = std::move(*opened);
}

// Cuts the next block of a write, at `offset`, from `bytes`, and checks it unless `checked`.
StoredBlock TakeBlock(const Invocation& invocation, const WriteFileRequest& request,
                      const WriteRequestBlockInfo& info, uint64_t begin, uint64_t offset,
                      std::string_view& bytes, bool checked) {
  const uint32_t bestType = invocation.procedure == FileWriteMCProc ? FCT_ZLIB : FCT_LZF;
  const uint64_t start = offset % kBlockSize;
  const uint64_t covered = info.iscompressed() ? kBlockSize : info.length();
  Require(info.length() > 0 && info.length() <= std::min(bytes.size(), kBlockSize), EINVAL);
  Require(start + covered <= kBlockSize && (start == 0 || offset == begin), EINVAL);
  Require(!info.iscompressed() || request.compressortype() <= bestType, EINVAL);

  StoredBlock block = {FCT_OFF, bytes.substr(0, info.length())};
  if (info.iscompressed()) block.type = FileCompressionType(request.compressortype());
  bytes.remove_prefix(info.length());
  if (checked) return block;
  Require(XorOfWords(block.bytes, start) == info.crc(), kDamagedInTransit);
  // What a client compressed must expand to its block, or no reader could ever have it back.
  BlockBuffer expanded;
  Require(!block.compressed() || Inflate(block.type, block.bytes, expanded.data(), kBlockSize),
          EINVAL);
  return block;
}

uint64_t Covered(const WriteRequestBlockInfo& info) {
  return info.iscompressed() ? kBlockSize : info.length();
}

// A write whose blocks were checked, and its whole ones put in their slots, before its
// transaction: which holds the lock on those blocks until it is over.
struct StagedWrite {
  std::string_view Bytes(const Invocation& invocation) const {
    return inStorage ? std::string_view(storage) : invocation.data;
  }

  bool checked = false;  // Every block passed, at the offsets that the request names.
  std::string storage;
  bool inStorage = false;
  PlacedBlocks placed;
};

StagedWrite StageWrite(Store& store, const Invocation& invocation,
                       const WriteFileRequest& request) {
  StagedWrite staged;
  std::vector<PlacedBlocks::Block> whole;
  uint64_t firstWhole = 0;
  try {
    const std::string_view all = WrittenBytes(invocation, request, staged.storage);
    staged.inStorage = all.data() == staged.storage.data();
    std::string_view bytes = all;
    // A holder's extent begins at a whole block, so offsets in it stand for those in the file.
    const uint64_t begin = request.offset();
    uint64_t offset = begin;
    for (const WriteRequestBlockInfo& info : request.blockinfo()) {
      const StoredBlock block = TakeBlock(invocation, request, info, begin, offset, bytes, false);
      if (Covered(info) == kBlockSize) {
        if (whole.empty()) firstWhole = offset / kBlockSize;
        whole.push_back({block, info.crc()});
      }
      offset += Covered(info);
    }
    Require(bytes.empty() && offset - begin == request.count(), EINVAL);
  } catch (const Refusal&) {
    return staged;  // Refused in its transaction, after what a request is checked for first.
  }
  staged.checked = true;
  // If they cannot be placed, they are stored in their records.
  if (!whole.empty()) (void)staged.placed.Place(store, request.fid(), firstWhole, whole);
  return staged;
}

// The whole plain blocks of a spill file not yet imported are kept as they are written, for its
// import to take rather than read them back (model/spill_files.h).
void KeepSpillBlocks(Call& call, const Inode& file, const Extent& extent,
                     const PlacedBlocks& placed) {
  const FileSubType type = file.attr().subtype();
  if (!file.has_expires() || (type != FSTRegSpill && type != FSTRegSortedBucket)) return;
  std::vector<PlacedBlocks::Plain> blocks = placed.PlainBlocks(extent);
  if (blocks.empty()) return;
  call.txn.AfterCommit([fid = file.fid(), blocks = std::move(blocks)] {
    WrittenSpills::Instance().Keep(fid, blocks);
  });
}

void StoreBlocks(Call& call, const WriteFileRequest& request, Inode& file, const Extent& extent,
                 StagedWrite& staged) {
  const uint64_t begin = FileOffset(extent, request.offset(), request.count());
  const bool checked = staged.checked && extent.base % kBlockSize == 0;
  std::string storage;
  std::string_view bytes =
      checked ? staged.Bytes(call.invocation) : WrittenBytes(call.invocation, request, storage);

  uint64_t offset = begin;
  for (const WriteRequestBlockInfo& info : request.blockinfo()) {
    const StoredBlock block =
        TakeBlock(call.invocation, request, info, begin, offset, bytes, checked);
    if (!checked || !staged.placed.Holds(extent, offset)) {
      WriteBlock(call.txn, file, extent, offset, block);
    }
    offset += Covered(info);
  }
  Require(bytes.empty() && offset - begin == request.count(), EINVAL);
  if (checked) {
    KeepSpillBlocks(call, file, extent, staged.placed);
    staged.placed.Record(call.txn, file, extent);
  }
}

void Write(Call& call, const WriteFileRequest& request, WriteFileResponse& reply,
           StagedWrite& staged) {
  const Inode holder = call.Target(request.fid());
  Inode file = FileOf(call.txn, holder);
  RequirePermission(call.caller, file, kMayWrite, request.checkpermsforowner());
  const AttrWeakMsg before = WeakAttributes(file);
  const Extent extent = ExtentOf(file, holder);
  const uint64_t begin = FileOffset(extent, request.offset(), request.count());
  RecallForChange(call.txn, file, begin, begin + request.count());
  StoreBlocks(call, request, file, extent, staged);

  // After a write to any other chunk, moving the time is up to the client.
  const bool isPrimary = SameObject(holder.fid(), file.fid());
  reply.set_islastfilelet(!isPrimary && file.attr().size() <= extent.end);
  if (isPrimary || reply.islastfilelet()) MarkModified(call.txn, file);
  Save(call.txn, file);

  reply.set_count(request.count());
  if (!request.needrespattrs()) return;
  *reply.mutable_preopattr() = before;
  *reply.mutable_postopattr() = file.attr();
}

Inode PrimaryTarget(Call& call, const FidMsg& fid) {
  const Inode file = FileOf(call.txn, call.Target(fid));
  Require(SameObject(file.fid(), fid), EINVAL);
  return file;
}

void GetFidMap(Call& call, const GetFidMapRequest& request, GetFidMapResponse& reply) {
  const Inode file = PrimaryTarget(call, request.primaryfid());
  const uint64_t first = std::min(request.chunkindex(), ChunkCount(file));
  const uint64_t end =
      std::min(first + std::min(request.nchunks(), kMaxChunksListed), ChunkCount(file));
  for (uint64_t index = first; index < end; ++index) {
    const std::optional<FidMsg> chunk = FindChunk(call.txn, file, index);
    *reply.add_fid() = chunk.value_or(FidMsg());
    if (!chunk) continue;
    if (const auto map = SnapMapOf(call.txn, chunk->cid())) *reply.add_snapmap() = *map;
  }
  reply.set_eof(end == ChunkCount(file));
}

void AllocateFid(Call& call, const AllocateFidRequest& request, AllocateFidResponse& reply) {
  const Inode file = PrimaryTarget(call, request.primaryfid());
  RequirePermission(call.caller, file, kMayWrite, request.checkpermsforowner());
  *reply.mutable_fid() = AllocateChunk(call.txn, file, request.chunkindex());
  *reply.mutable_cinfo() = DescribeContainer(call.txn, reply.fid().cid());
}

// Makes a file that exists, or a chunk made for the index and held by no file yet, the chunk
// `chunkindex` of another, in place: the object's blocks, which count from its own start, become
// that chunk's. One of another chunk size, already some file's chunk or with chunks of its own is
// refused, and so is a caller that owns either.
void ImportChunk(Call& call, const AllocateFidRequest& request, AllocateFidResponse&) {
  Inode file = PrimaryTarget(call, request.primaryfid());
  Require(ActsAsOwner(call.caller, file), EPERM);
  Inode chunk = LoadInode(call.txn, request.chunkfid());
  const bool filelet = chunk.attr().type() == FTFilelet;
  Require(chunk.attr().type() == FTRegular ||
              (filelet && !IsHeld(call.txn, chunk) && chunk.chunkindex() == request.chunkindex()),
          EINVAL);
  Require(ActsAsOwner(call.caller, chunk), EPERM);
  Require(chunk.attr().chunksize() == file.attr().chunksize() && file.attr().chunksize() != 0,
          EINVAL);
  Require(ChunkCount(chunk) <= 1 && !FindChunk(call.txn, chunk, 0), EINVAL);
  Require(!FindChunk(call.txn, file, request.chunkindex()), EEXIST);
  Require(request.chunkindex() < std::numeric_limits<int64_t>::max() / file.attr().chunksize(),
          EFBIG);

  const uint64_t end = request.chunkindex() * file.attr().chunksize() + chunk.attr().size();
  AdoptChunk(call.txn, file, request.chunkindex(), chunk);
  if (end > file.attr().size()) file.mutable_attr()->set_size(end);
  file.mutable_attr()->set_nblocks(file.attr().nblocks() + chunk.attr().nblocks());
  file.mutable_attr()->set_lblocks(file.attr().nblocks());
  MarkModified(call.txn, file);
  Save(call.txn, file);
}

void Punch(Call& call, const PunchHoleRequest& request, PunchHoleResponse& reply) {
  const Inode holder = call.Target(request.fid());
  Inode file = FileOf(call.txn, holder);
  RequirePermission(call.caller, file, kMayWrite);
  const Extent extent = ExtentOf(file, holder);
  const uint64_t span = holder.attr().type() == FTFilelet ? extent.end - extent.base : INT64_MAX;
  const uint64_t start = std::min(request.start(), span);
  const uint64_t end = request.tillend() ? span : start + std::min(request.length(), span - start);
  PunchHole(call.txn, file, extent.base + start, extent.base + end);
  MarkModified(call.txn, file);
  Save(call.txn, file);
  *reply.mutable_attr() = file.attr();
}

// What a sync answers for the fid it synced: each fid its own share, which a client adds up over
// the file's fids. A chunk gives its share of the size and the blocks it stores; the primary fid
// gives the file's size, which a client takes only when no chunk gave one, and its own blocks.
AttrMsg SyncedAttributes(const Txn& txn, const Inode& holder, const Inode& file) {
  const bool chunk = holder.attr().type() == FTFilelet && !SameObject(holder.fid(), file.fid());
  return chunk ? SyncedAttributesOfChunk(txn, holder) : AttributesOfPrimary(txn, file);
}

// Whatever was acknowledged is already as safe as it gets, and there is no cache to advise.
void Sync(Call& call, const SyncFileRequest& request, SyncFileResponse& reply) {
  const Inode holder = call.Target(request.node());
  const Inode file = FileOf(call.txn, holder);
  if (request.needrespattrs()) {
    *reply.mutable_postopattr() = SyncedAttributes(call.txn, holder, file);
  }
}

void Advise(Call& call, const AdviseFileRequest& request, AdviseFileResponse&) {
  Require(request.type() == ADVISE_FILE_WILLNEED || request.type() == ADVISE_FILE_DONTNEED, EINVAL);
  FileOf(call.txn, call.Target(request.fid()));
  if (request.has_tieredaccesstoken()) {
    RequireTieredAccess(call, request.fid(), request.tieredaccesstoken());
  }
}

void Confirm(Call& call, Inode& file) {
  Require(ActsAsOwner(call.caller, file), EPERM);
  file.clear_expires();
  Save(call.txn, file);
}

void SyncAndConfirm(Call& call, const SyncFileAndConfirmRequest& request,
                    SyncFileAndConfirmResponse& reply) {
  const Inode holder = call.Target(request.fid());
  Inode file = FileOf(call.txn, holder);
  if (request.has_verifynumlogicalblocks()) {
    Require(request.verifynumlogicalblocks() == file.attr().lblocks(), EINVAL);
  }
  if (request.has_verifyparent()) {
    Require(SameObject(request.verifyparent(), file.attr().parent()), EINVAL);
  }
  if (request.has_sattr()) ApplySetattr(call, file, request.sattr(), false);
  if (request.confirmcreate()) Confirm(call, file);
  if (request.needrespattrs()) {
    *reply.mutable_postopattr() = SyncedAttributes(call.txn, holder, file);
  }
}

// The id of the volume's latest snapshot, 0 before any: a file made now is in none of them.
uint64_t LatestSnapshot(const VolumeRecord& volume) {
  uint64_t latest = 0;
  for (const SnapshotRecord& snapshot : volume.snapshots()) {
    latest = std::max<uint64_t>(latest, snapshot.id());
  }
  return latest;
}

void CreateDangling(Call& call, const CreateDanglingWithTimeoutRequest& request,
                    CreateDanglingWithTimeoutResponse& reply) {
  const VolumeRecord volume = LoadVolume(call.txn, call.Container(request.cid()).volume());
  const FileType type = request.ftype();
  Require(type == FTRegular || type == FTFilelet, EINVAL);
  Inode file = AllocateInode(call.txn, request.cid(), type);
  const Inode root = LoadInode(call.txn, WellKnownFid(volume.containers(0)));
  InitializeAttributes(file, call.caller, root, request.sattr());
  file.mutable_attr()->set_subtype(request.fsubtype());
  if (request.has_parent()) *file.mutable_attr()->mutable_parent() = request.parent();
  // A chunk made for its index, which no file holds until it is imported.
  if (type == FTFilelet) file.set_chunkindex(request.chunkindex());
  file.set_expires(uint64_t{Now(call.txn).sec()} + request.deleteaftersecs());
  Save(call.txn, file);
  *reply.mutable_child() = file.fid();
  reply.set_snapid(LatestSnapshot(volume));
  if (request.needrespattrs()) *reply.mutable_postchildattr() = file.attr();
}

void ConfirmDangling(Call& call, const CreateConfirmRequest& request, CreateConfirmResponse&) {
  Inode file = PrimaryTarget(call, request.childfid());
  Confirm(call, file);
}

void DeleteDangling(Call& call, const DeleteDanglingRequest& request, DeleteDanglingResponse&) {
  const Inode file = PrimaryTarget(call, request.childfid());
  Require(!file.has_name(), EINVAL);
  Require(ActsAsOwner(call.caller, file), EPERM);
  DestroyInode(call.txn, file.fid());
}

}  // namespace

void AddDataProcedures(Program& program) {
  for (const int number : {FileReadProc, FileReadMCProc}) {
    program.Add<ReadFileRequest, ReadFileResponse, StagedRead>(number, Access::kRead, StageRead,
                                                               Read);
  }
  for (const int number : {FileWriteProc, FileWriteMCProc}) {
    program.Add<WriteFileRequest, WriteFileResponse, StagedWrite>(number, Access::kUpdate,
                                                                  StageWrite, Write);
  }
  program.Add(GetFidMapProc, Access::kRead, GetFidMap);
  program.Add(AllocateFidProc, Access::kUpdate, AllocateFid);
  program.Add(ImportFileChunkProc, Access::kUpdate, ImportChunk);
  program.Add(PunchHoleProc, Access::kUpdate, Punch);
  program.Add(SyncFileProc, Access::kUpdate, Sync);
  program.Add(SyncFileAndConfirmProc, Access::kUpdate, SyncAndConfirm);
  program.Add(AdviseFileProc, Access::kRead, Advise);
  program.Add(CreateDanglingWithTimeoutProc, Access::kUpdate, CreateDangling);
  program.Add(CreateConfirmProc, Access::kUpdate, ConfirmDangling);
  program.Add(DeleteDanglingProc, Access::kUpdate, DeleteDangling);
}

}  // namespace vekt::fs::minicluster
