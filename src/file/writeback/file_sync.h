// Flushing, syncing and closing a file.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "file/writeback/sync_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class ChunkFids;
class ClientCore;
class FileCaches;
class TimeUpdates;

// Thread-safe; blocks. A waiting flush that returns 0 means that the servers have the data.
class VEKT_EXPORT FileSync {
 public:
  FileSync(ClientCore& core, FileCaches& caches, ChunkFids& chunks, TimeUpdates& times)
      : core_(core), caches_(caches), chunks_(chunks), times_(times) {}

  // Flushes, syncs every chunk that has a fid, and ends with the request that carries `options`.
  // After any failure that request is not sent, so nothing is confirmed.
  [[nodiscard]] int SyncFileAndConfirm(Inode& inode, const SyncOptions& options = {});
  // That last request alone.
  [[nodiscard]] int SyncFileAndConfirm(const Fid& fid, const SyncOptions& options = {});

  // Syncs what the servers have of every chunk; flushes nothing.
  [[nodiscard]] int SyncFile(const Inode& inode);

  // Drops the hold whatever the outcome. Without `flush` buffered data goes out in its own time.
  [[nodiscard]] int Close(InodeRef inode, bool flush);

  [[nodiscard]] static int FlushBuffersNoWait(Inode& inode);

  // The fids that hold the file's data: `first`, the primary fid or, when the data does not start
  // there, the first chunk's; and the others, which include the rest of the first chunk when the
  // primary fid holds only its start.
  [[nodiscard]] int ListChunks(const Inode& inode, Fid* first, std::vector<Fid>* others);

  // These do nothing for a file that is not open.

  [[nodiscard]] int FlushBuffers(const Fid& fid);
  // Flushes up to `filesize`, and makes cached data stale from there on.
  [[nodiscard]] int FlushAndInvalidateReadPages(const Fid& fid, uint64_t filesize);
  // The client's side of a truncation: flushes, sets the cached size and forgets the chunks.
  int LocalTruncate(const Fid& fid, uint64_t filesize);

 private:
  ClientCore& core_;
  FileCaches& caches_;
  ChunkFids& chunks_;
  TimeUpdates& times_;
};

}  // namespace vekt::fs
