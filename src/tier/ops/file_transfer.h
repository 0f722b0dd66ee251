// One file transfer exchange with a tiering gateway (program 38, FileTransferProc): schedules an
// offload, a recall or an abort, or asks how a transfer stands, and for a blocking request that
// the gateway queued polls it until it ends.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/fid.h"
#include "proto/ferrygateway.pb.h"

namespace vekt::fs {

class ClientCore;
class RpcBinding;
class TransferGateway;

// What the exchange is about. `uniq` 0 names no transfer, whatever the hash words hold.
struct FileTransferTask {
  ferrygateway::FidTransferOp opcode = ferrygateway::OFFLOAD;
  std::string filePath;  // As the caller named it.
  Fid primaryFid;
  uint32_t volId = 0;
  bool blocking = false;
  bool verbose = false;  // Prints the gateway and the poll statistics on standard output.
  int pollInterval = 5;  // Seconds before each status poll.
  int64_t shaHigh = 0;
  int64_t shaLow = 0;
  int64_t uniq = 0;
};

// What the exchange learnt; `reply` holds the gateway's answer to the request itself.
struct FileTransferResult {
  int status = ferrygateway::FILE_TRANSFER_SUCCESS;  // A FileTransferStatus, or one unknown here.
  ferrygateway::FidTransferOp opcode = ferrygateway::OFFLOAD;  // As the gateway reported it.
  ferrygateway::FileTransferResponse reply;
  std::string gateway;  // "[address]:port", when asked for.
};

// The reply's transfer status, also one that this client does not know: the parser keeps that
// with the unknown fields and leaves the field at its default, which is success.
int TransferStatusOf(const ferrygateway::FileTransferResponse& reply);

// The status polls of a blocking transfer go on for at most 3600 / interval polls without progress.
constexpr int MaxPolls(int pollInterval) { return 3600 / pollInterval; }

// Runs the exchange on `binding` as the calling thread's user and waits, sleeping between polls.
// 0 with `result->status` the last transfer status; EIO when the gateway cannot be reached or no
// longer serves the volume; EINVAL for a refused request or a queued one without a transfer id;
// EFAULT for a blocking request answered otherwise than the table says; EINPROGRESS when the
// transfer is still going after the poll limit.
[[nodiscard]] int PerformTierFileTask(ClientCore& core, TransferGateway& gateway,
                                      RpcBinding* binding, const FileTransferTask& task,
                                      bool wantGateway, FileTransferResult* result);

}  // namespace vekt::fs
