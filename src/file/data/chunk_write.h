// One prepared write to one chunk, as a sequence of decisions. Its driver does the I/O.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/call/call_loop.h"
#include "file/data/page_batch.h"
#include "file/data/roads.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class ClientCore;
class Inode;

// What is pointed to lives until the write has ended.
struct WriteRpcArgs {
  Inode* inode = nullptr;
  // Complete with fid, range, credentials and blocks. The fields that depend on the road change.
  WriteFileRequest* wreq = nullptr;
  std::span<const iovec> iov = {};  // The blocks, end to end.
  bool allpagesFromShm = false;     // And each block's `shmiov` says where.
  uint64_t offsetInPrimary = 0;
  // Cleared, never set, if a server may still be reading the pages. May be null.
  bool* releaseShmPages = nullptr;
  bool skipAttrUpdate = false;
};

// Whether every block of `wreq` has the checksum of its bytes in `iov`.
bool VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> iov);

// A driver calls Start and then, for each try: finds the master of target() (or calls NoServer),
// calls PrepareTry, sends request(), puts the reply to the reply policy with counter(), waits out
// its delay and calls Judged. It stops at the first of these that returns false, and calls Finish.
// One thread at a time; may be started again afterwards.
class ChunkWrite {
 public:
  explicit ChunkWrite(ClientCore& core) : core_(core) {}

  void Start(const WriteRpcArgs& args);

  Fid target() const { return args_.wreq->fid(); }
  void NoServer(int err);
  // Completes `attempt`, which has its binding.
  [[nodiscard]] bool PrepareTry(CallTry& attempt, SendOptions* send);
  const WriteFileRequest& request() const { return *args_.wreq; }
  WriteFileResponse& reply() { return reply_; }
  void TraceTiming(const CallTry& attempt, int err) const;
  TryCounter& counter() { return counter_; }
  [[nodiscard]] bool Judged(const CallTry& attempt, int rpcErr, int verdict);

  // Stores the reply's attributes. Returns 0, or the last try's own error.
  [[nodiscard]] int Finish();
  // After a success: the server has not moved the file's modification time by itself.
  bool needsMtimeUpdate() const;

 private:
  Proc Procedure() const;
  bool Encrypt();
  void OfferRdma(bool encrypted);
  bool OwnCopyIsSound();

  ClientCore& core_;
  WriteRpcArgs args_;
  WriteFileResponse reply_;
  TryCounter counter_;
  TryTimer wholeTimer_;
  TryTimer tryTimer_;
  Road road_ = Road::kRemote;
  bool rdmaAttempted_ = false;
  int err_ = 0;

  // Made by the first try that needs them, and sent again by the others.
  Key key_;
  PageBatch cipherPages_;
  std::vector<iovec> cipher_;
  // The request's blocks while those in it describe the ciphertext's pages instead.
  google::protobuf::RepeatedPtrField<WriteRequestBlockInfo> savedBlocks_;
};

}  // namespace vekt::fs
