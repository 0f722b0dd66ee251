// One read of a file, as a sequence of decisions. Its driver, blocking or not, does the I/O.
#pragma once

#include <cstdint>

#include "cluster/call/call_loop.h"
#include "file/data/fidmap.h"
#include "file/data/read_args.h"
#include "file/data/read_buffers.h"
#include "file/data/roads.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class ClientCore;
class FileCaches;

// Cuts the range into pieces that one fid holds, and for each chooses the road, builds the request,
// judges the data and decides on retries. Every step returns what the driver is to do next. One
// thread at a time; may be started again once it is done, and then allocates nothing.
class FileRead {
 public:
  enum class Step : uint8_t {
    kLookUp,  // Answer lookup(), then call LookedUp.
    // Find a server for target() and PrepareTry, or call NoServer. Send request(), call
    // TraceTiming, put the reply to the reply policy with counter(), wait out its delay, and call
    // Judged.
    kSend,
    // Ask a server for the attributes of `args.inode`, updating the inode table, and call
    // SizeKnown with the size that it gives.
    kSize,
    kDone,  // See result().
  };

  FileRead(ClientCore& core, FileCaches& caches) : core_(core), caches_(caches) {}

  // A step that finds no `args.creds` uses those of the thread that it runs on, and may block.
  [[nodiscard]] Step Start(const ReadArgs& args);

  FidLookup& lookup() { return lookup_; }
  [[nodiscard]] Step LookedUp(int err);
  [[nodiscard]] Step SizeKnown(int err, uint64_t size);

  const Fid& target() const { return lookup_.fid; }
  bool wantsSameServer() const { return sameServer_; }  // As the try before.
  [[nodiscard]] Step NoServer(int err);
  // Completes `attempt`, which has its binding.
  [[nodiscard]] SendOptions PrepareTry(CallTry& attempt);
  const ReadFileRequest& request() const { return request_; }
  ReadFileResponse& reply() { return reply_; }
  void TraceTiming(const CallTry& attempt, int err) const;
  TryCounter& counter() { return counter_; }
  [[nodiscard]] Step Judged(const CallTry& attempt, int rpcErr, int verdict);

  // The bytes delivered, or a negated errno.
  int result() const { return result_; }
  Road road() const { return road_; }  // Of the last try.

 private:
  // Bounds the pages and the reply that one request ties up.
  static constexpr uint64_t kMaxPieceLength = 1 << 20;
  static constexpr int kMaxCrcRetries = 1;
  static constexpr int kMaxDecryptRetries = 3;

  Step NextPiece();
  Step Hole();
  uint64_t HoleEnd() const;
  Step StartTries();
  int FillPieceRequest();
  void ChooseRoad(RpcBinding& binding);
  void ReplaceOfferedCallerPages();
  Step Failed(const CallTry& attempt, int err);
  Step Answered();
  Step Damaged();
  Step Undecrypted();
  void Advance(size_t delivered);
  Step Finish();
  Step Fail(int err);

  std::span<iovec> UnfilledIov() const;

  ClientCore& core_;
  FileCaches& caches_;

  // Of the read.
  ReadArgs args_;
  FileLayout layout_;
  IovCursor destination_;
  uint64_t startOff_ = 0;  // Of the current piece.
  uint64_t endOff_ = 0;    // Of the range, or of the file as it is cached if that is less.
  uint32_t length_ = 0;    // From startOff_ to the end of the range.
  bool eof_ = false;
  bool haveCreds_ = false;
  bool sizeAsked_ = false;
  uint64_t serverSize_ = 0;  // Once asked.
  int result_ = 0;

  // Of the piece.
  ChunkPiece piece_;
  FidLookup lookup_;
  bool clearedFidMap_ = false;
  int numRetriesOnCrcError_ = 0;
  int numRetriesOnDecryptError_ = 0;

  // Of its tries.
  TryCounter counter_;
  bool isRetryOnError_ = false;
  bool sameServer_ = false;
  Road road_ = Road::kRemote;
  TryTimer timer_;
  ReadFileRequest request_;
  ReadFileResponse reply_;
  ReadBuffers buffers_;
};

// Before a tier reads the range of a read that the servers sent there, from its start: puts back
// the first entry of `iov` as it was before the read (`first`), which the read may have moved up
// within the caller's first page. A page that the read gave in place of that one stays where it is.
void RestoreFirstEntry(std::span<iovec> iov, const iovec& first);

}  // namespace vekt::fs
