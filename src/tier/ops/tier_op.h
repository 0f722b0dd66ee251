// The tier operations on one file that users and the Java layer ask for: offload, recall, abort
// and transfer status through the tiering gateway of the file's volume, and the local report of
// whether the file still has data on the file servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vekt/export.h"

namespace vekt::fs::ferrygateway {

enum FidTransferOp : int;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

class ClientCore;
class FileOpener;
class Inode;
class TierStatusReport;
class TransferGateway;
class BatchTransfer;
struct TierOpRequest;
struct TierOpResult;

// The errno that a tier status means to a file-system caller.
int ZivuTransferStatusToErrno(int rc);
// The FileTierOp that a gateway's transfer operation reports.
int fidTransferToFileTransferOp(ferrygateway::FidTransferOp op);
// The status and the message of a transfer that ended in `txStatus`; with `verbose` the message
// is printed too.
int fileTxferToRetStatus(int txStatus, std::string* retMsg, ferrygateway::FidTransferOp opcode,
                         bool verbose);

// Copies `text` into a caller's buffer of `length` bytes, cut to fit with its terminator.
void CopyTierText(const std::string& text, char* buffer, int length);

// One per client. Thread-safe: each transfer keeps its state in the call. Blocks, for a blocking
// transfer about an hour at most; never on a dispatch or RPC thread.
class VEKT_EXPORT TierOps {
 public:
  // The gateway's "busy" answers that blocking transfers wait out, over the client's life.
  static constexpr int kMaxBusyWaits = 21;
  static constexpr int kBusySleepSecs = 10;

  TierOps(ClientCore& core, FileOpener& opener, TransferGateway& gateway, TierStatusReport& status,
          BatchTransfer& batch)
      : core_(core), opener_(opener), gateway_(gateway), status_(status), batch_(batch) {}

  // An unknown `iop` does nothing and returns FTOS_SUCCESS.
  int TierOp(const TierOpRequest& request, TierOpResult* result);

  // The seconds between status polls of a file of `size` bytes.
  static int PollInterval(uint64_t size);

 private:
  int TierFileTransfer(const TierOpRequest& request, ferrygateway::FidTransferOp opcode,
                       TierOpResult* result);
  int Transfer(const TierOpRequest& request, Inode& inode, ferrygateway::FidTransferOp opcode,
               TierOpResult* result);

  ClientCore& core_;
  FileOpener& opener_;
  TransferGateway& gateway_;
  TierStatusReport& status_;
  BatchTransfer& batch_;
  std::atomic<int> fileSchedRetries_ = 0;  // Only grows.
};

}  // namespace vekt::fs
