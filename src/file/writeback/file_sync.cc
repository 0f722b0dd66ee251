/*
 * Flushes a file's buffered writes and has the servers sync its chunks. The confirming sync of an
 * inode flushes first, lists the chunk fids, syncs the later chunks and leaves the first for last.
 * SyncFile only syncs chunks, so data still buffered here is not covered by it. The calls by fid
 * go through the inode table to the buffers of that file.
 */
#include "file/writeback/file_sync.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/data/chunk_fids.h"
#include "file/path/file_caches.h"
#include "file/writeback/sync_ops.h"
#include "file/writeback/time_updates.h"

namespace vekt::fs {

// `first` is the fid of the file's first byte, or the primary fid if no chunk holds that.
int FileSync::ListChunks(const Inode& inode, Fid* first, std::vector<Fid>* others) {
  const FileLayout layout = FileLayout::Of(inode);
  *first = layout.primaryFid;
  // ENOENT only means that no chunk is there, and the primary fid then stands in. With a chunk
  // size of 0 the lookup is skipped.
  int err = layout.chunkSize != 0 ? chunks_.GetIdxFid(inode, 0, first) : 0;
  if (err != 0 && err != ENOENT) {
    VEKT_TRACE(Client, Err,
               "SyncFileAndConfirmProc, failed for primary fid %llu.%llu.%llu, error %d(%s)",
               VEKT_FID(layout.primaryFid), err, STRERROR(err));
    return err;
  }
  if (first->cid == 0) *first = layout.primaryFid;
  const auto add = [&](const Fid& fid) {
    if (fid.cid != 0 && fid != *first) others->push_back(fid);
  };

  // The first chunk goes on where the primary fid's share of it ends.
  if (layout.dataInPrimaryFid && layout.chunkSize > ClusterSize) {
    FidLookup lookup = ChunkFids::LookupFor(inode, ClusterSize);
    // At the end of the file `err` is 0, so this returns success: no later chunks are left to
    // list.
    if ((err = chunks_.GetFidForOffset(lookup)) != 0 || lookup.eof) return err;
    add(lookup.fid);
  }
  Fid chunk;
  // Walks the chunks until ENOENT marks the end. A fid with container 0 does not stop the walk,
  // but `add` leaves it out.
  for (uint64_t idx = 1; (err = chunks_.GetIdxFid(inode, idx, &chunk)) == 0; ++idx) add(chunk);
  return err == ENOENT ? 0 : err;
}

int FileSync::SyncFileAndConfirm(Inode& inode, const SyncOptions& options) {
  if (const int err = inode.FlushBuffers(0, /*wait=*/true)) return err;
  Fid first;
  std::vector<Fid> others;
  if (const int err = ListChunks(inode, &first, &others)) return err;
  for (const Fid& chunk : others) {
    const int err = core_.calls().Run(SyncAndConfirmOp{chunk, nullptr}, caches_.GetInodeTable());
    // Forgets the file's cached fids so that a later sync looks them up afresh; this one still
    // fails with ESTALE.
    if (err == ESTALE) caches_.fidmap().ClearAllEntriesForFid(inode.primaryFid());
    if (err != 0) return err;
  }
  // Only the first chunk's sync carries the caller's options, and it is sent only once all the
  // others have succeeded.
  return SyncFileAndConfirm(first, options);
}

int FileSync::SyncFileAndConfirm(const Fid& fid, const SyncOptions& options) {
  return core_.calls().Run(SyncAndConfirmOp{fid, &options}, caches_.GetInodeTable());
}

int FileSync::SyncFile(const Inode& inode) {
  Fid first;
  std::vector<Fid> chunks;
  if (const int err = ListChunks(inode, &first, &chunks)) return err;
  chunks.insert(chunks.begin(), first);
  for (const Fid& chunk : chunks) {
    if (const int err = core_.calls().Run(SyncFileOp{chunk})) return err;
  }
  return 0;
}

int FileSync::Close(InodeRef inode, bool flush) {
  int err = 0;
  if (flush) {
    err = inode->FlushBuffers(0, /*wait=*/true);
    // Put buffers are flushed even if the file's own flush failed, and the first error is the one
    // returned.
    InodeTableState* const table = inode->tableState.get();
    const int putErr = table != nullptr ? table->FlushPutBuffers() : 0;
    if (err == 0) err = putErr;
  }
  // Needs the inode, so it comes before the hold is dropped, whether or not a flush was asked for.
  times_.FlushAtimeUpdates(*inode);
  inode.reset();
  return err;
}

int FileSync::FlushBuffersNoWait(Inode& inode) { return inode.FlushBuffers(0, /*wait=*/false); }

int FileSync::FlushBuffers(const Fid& fid) { return caches_.GetInodeTable().FlushBuffers(fid); }

int FileSync::FlushAndInvalidateReadPages(const Fid& fid, uint64_t filesize) {
  return caches_.GetInodeTable().FlushBuffers(fid, filesize);
}

int FileSync::LocalTruncate(const Fid& fid, uint64_t filesize) {
  caches_.GetInodeTable().FlushBuffersOnTruncate(fid, filesize);
  caches_.fidmap().ClearAllEntriesForFid(fid);
  return 0;
}

}  // namespace vekt::fs
