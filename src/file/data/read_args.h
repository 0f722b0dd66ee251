// What a read of file data is asked to do.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cluster/fid.h"

namespace vekt::fs {

class CredentialsMsg;
class Inode;
class InodeRef;
class VcdAttr;
struct SecondaryFid;

// Takes over the pages that a read puts in the caller's `iov` in place of the caller's own.
class ReplacedPages {
 public:
  // Entry `index` of `iov` now starts `page`, a whole page of shmem() if `shared`, else of
  // regularPages(), which the caller owns from now on. The page that it named before is lost for
  // good, and counted so by shmem(): the caller must never use or free it, for a server may still
  // write it.
  virtual void Replaced(size_t index, uint8_t* page, bool shared) = 0;

 protected:
  ~ReplacedPages() = default;
};

// Every pointer may be null; what it points to lives until the read has ended.
struct ReadArgs {
  Inode* inode = nullptr;  // Held by the caller.
  uint64_t startOff = 0;
  uint32_t reqLength = 0;
  // Filled as one run of bytes, however it is cut; it has room for at least `reqLength`. If there
  // is one entry for each 8 KiB page of the file and each starts a page of shmem(), a local server
  // may write those pages whole; the first entry's base is then moved up to the first byte asked
  // for.
  std::span<iovec> iov = {};
  // A server that leaves a try unanswered may still write the shared pages of `iov` that it was
  // offered, after the read is over. With this, the read gives the caller fresh pages for them
  // and tells it here; without it, the caller's pages stay where they are.
  ReplacedPages* replacedPages = nullptr;

  bool* eofp = nullptr;
  SecondaryFid* sfid = nullptr;
  uint64_t* localBytesReadp = nullptr;  // Receives how much came through shared memory.
  uint32_t* postAttrLBlocks = nullptr;
  uint64_t intendReadTillOffset = 0;      // The caller's read-ahead horizon.
  const CredentialsMsg* creds = nullptr;  // Null: the calling thread's user.

  // Without an inode: `file` below `dirFid`, or `dirFid` itself. The range lies within one chunk.
  Fid dirFid = {};
  const char* file = nullptr;
  uint64_t dirChunkSize = 0;
  InodeRef* retInode = nullptr;  // Receives the file's inode if the server describes it.

  // Marks a read of data that is being offloaded, and receives its VCDs. Each block then arrives
  // as it is stored, in an iovec of its own whose length is set to match.
  std::vector<VcdAttr>* vcdList = nullptr;
  uint64_t offloadCookie = 0;

  bool readFromFid = false;  // Read the inode's own fid rather than its chunks.
  bool skipCRCCheck = false;
  bool forceRemote = false;
  bool forceSoftMount = false;

  // A read of a fragment that backs an offloaded file: one request, whatever the inode says.
  bool tieredRead = false;
  const std::string* tieredAccessToken = nullptr;
  uint64_t tieredTokenExpiryTime = 0;
};

}  // namespace vekt::fs
