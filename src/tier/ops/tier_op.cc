/*
 * Runs one tier operation on a file and turns its outcome into a status code and a message. TierOp
 * answers a tier status query through status_ and hands the transfer operations to
 * TierFileTransfer, which finds the inode; Transfer then derives the volume from the file's
 * container, the gateway from the volume, and runs the exchange. It goes round again with a new
 * binding when the gateway's address has changed, or after a pause when a blocking request meets a
 * busy gateway. The gateway's last status is mapped through tables to the client's codes, which a
 * separate function maps to errno values.
 */
#include "tier/ops/tier_op.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "file/path/file_opener.h"
#include "tier/ops/batch_transfer.h"
#include "tier/ops/file_transfer.h"
#include "tier/ops/tier_op_request.h"
#include "tier/ops/tier_status.h"
#include "tier/ops/transfer_gateway.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using ferrygateway::FidTransferOp;
using ferrygateway::FileTransferStatus;

// The messages are formatted into buffers of this size.
constexpr size_t kMessageBytes = 120;

// One row per gateway status: the message, the client's status code and the stream for verbose
// output. When `text` is null the other three messages must be set, since one of them is then used
// unchecked.
struct TransferText {
  FileTransferStatus status;
  const char* text;  // Null: by the operation, from `offload`, `recall` and `other`.
  const char* offload;
  const char* recall;
  const char* other;
  int result;
  bool toStdout;
};

// Several statuses share a result code, so the message may be all that tells them apart: a failed
// transfer and a busy gateway both give OP_FAIL. Only success prints to standard output. A status
// without a row becomes OP_FAIL with an empty message, so a new gateway status needs a row here.
constexpr TransferText kTransferTexts[] = {
    {ferrygateway::FILE_TRANSFER_SUCCESS, nullptr, "File offload completed.",
     "File recall completed.", "File transfer completed.", zivu::FTOS_SUCCESS, true},
    {ferrygateway::FILE_TRANSFER_FAILURE, nullptr, "File offload failed.", "File recall failed.",
     "File transfer failed.", zivu::OP_FAIL, false},
    {ferrygateway::FILE_NOT_FOUND, "File not found.", nullptr, nullptr, nullptr, zivu::INVALID_FILE,
     false},
    {ferrygateway::FILE_EMPTY, "File empty.", nullptr, nullptr, nullptr, zivu::FILE_EMPTY, false},
    {ferrygateway::FILE_TRANSFER_ABORTED, "Transfer aborted.", nullptr, nullptr, nullptr,
     zivu::FTOS_ABORTED, false},
    {ferrygateway::FILE_TRANSFER_IN_PROGRESS, "File transfer in progress.", nullptr, nullptr,
     nullptr, zivu::FTOS_TRANSFER_IN_PROGRESS, false},
    {ferrygateway::FILE_QUEUED, "File transfer request queued.", nullptr, nullptr, nullptr,
     zivu::FTOS_REQ_QUEUED, false},
    {ferrygateway::FILE_JOB_NOT_AVAILABLE, "File has no active transfer in progress.", nullptr,
     nullptr, nullptr, zivu::FTOS_JOB_NOT_AVAILABLE, false},
    {ferrygateway::FILE_ABORT_IN_PROGRESS, "File transfer being aborted.", nullptr, nullptr,
     nullptr, zivu::FTOS_ABORT_IN_PROGRESS, false},
    {ferrygateway::FILE_MAX_PENDING_REACHED, "Gateway busy.  Please retry after some time.",
     nullptr, nullptr, nullptr, zivu::OP_FAIL, false},
    {ferrygateway::FILE_PERMISSION_DENIED, "File transfer request permission denied.", nullptr,
     nullptr, nullptr, zivu::FTOS_EPERM, false},
    {ferrygateway::FILE_VOL_NOT_ASSIGNED, "Gateway not ready for volume.", nullptr, nullptr,
     nullptr, zivu::NO_GATEWAY, false},
    {ferrygateway::FILE_GW_NOT_READY, "Gateway busy.  Please retry after some time.", nullptr,
     nullptr, nullptr, zivu::OP_FAIL, false},
    {ferrygateway::FILE_TRANSFER_ABORTED_SHARDED_VOLTASK,
     "Transfer aborted due to pending volume tier task.", nullptr, nullptr, nullptr,
     zivu::FTOS_ABORTED, false},
};

struct StatusErrno {
  int status;
  int err;
};

// A transfer already running or queued maps to EEXIST, a missing file or job to ENOENT. Codes
// without a row, such as FTOS_SUCCESS and FILE_EMPTY, come out as 0.
constexpr StatusErrno kStatusErrnos[] = {
    {zivu::OP_FAIL, EIO},
    {zivu::INVALID_FILE, ENOENT},
    {zivu::FILE_NOT_TIERED, EINVAL},
    {zivu::NO_GATEWAY, EIO},
    {zivu::OP_TIMEOUT, EIO},
    {zivu::FTOS_ABORTED, EIO},
    {zivu::FTOS_ABORT_IN_PROGRESS, EIO},
    {zivu::FTOS_TRANSFER_IN_PROGRESS, EEXIST},
    {zivu::FTOS_REQ_QUEUED, EEXIST},
    {zivu::FTOS_JOB_NOT_AVAILABLE, ENOENT},
    {zivu::FTOS_EPERM, EPERM},
};

// The transfers that TierOp runs, by the FileTierOp that asks for them.
struct TransferOp {
  int iop;
  FidTransferOp opcode;
};

// FILE_TIERSTATUS is absent because TierOp answers it before it searches this table.
constexpr TransferOp kTransferOps[] = {
    {zivu::FILE_OFFLOAD, ferrygateway::OFFLOAD},
    {zivu::FILE_RECALL, ferrygateway::RECALL},
    {zivu::FILE_ABORT, ferrygateway::ABORT},
    {zivu::FILE_TIEROP_STATUS, ferrygateway::STATUS},
};

// Whether the address after a refresh is the one that was lost; names both for the trace.
bool SameAddressAfterRefresh(const IPAddress& oldAddr, const IPAddress& newAddr,
                             std::string* oldText, std::string* newText) {
  // Both sides must carry the same form of address to be compared. If one has only `host` and the
  // other only `hostipaddr`, neither branch applies: the result is false and both texts stay as
  // they were.
  if (oldAddr.has_host() && newAddr.has_host()) {
    const IpAddr left = IpAddr::FromIpv4(static_cast<uint32_t>(oldAddr.host()));
    const IpAddr right = IpAddr::FromIpv4(static_cast<uint32_t>(newAddr.host()));
    *oldText = left.toString();
    *newText = right.toString();
    if (oldAddr.host() != newAddr.host()) return false;
    VEKT_TRACE(Client, Debug, "TFT:Got the same ipv4 addr after refresh.. exiting.\n");
    return true;
  }
  if (oldAddr.has_hostipaddr() && newAddr.has_hostipaddr()) {
    IpAddr left;
    IpAddr right;
    left.CopyFrom(&oldAddr.hostipaddr());
    right.CopyFrom(&newAddr.hostipaddr());
    *oldText = left.toString();
    *newText = right.toString();
    // An invalid address never counts as the same, even against another invalid one. The texts are
    // set before this test, so the caller can trace them when the result is false.
    if (!left.isValid() || !(left == right)) return false;
    VEKT_TRACE(Client, Debug, "TFT:Got the same ipv%d address after refresh.. exiting.\n",
               left.has_ipv4() ? 4 : 6);
    return true;
  }
  return false;
}

}  // namespace

int ZivuTransferStatusToErrno(int rc) {
  for (const StatusErrno& row : kStatusErrnos) {
    if (row.status == rc) return row.err;
  }
  return 0;
}

// Only offload and recall have a counterpart here; abort and status both come back as
// FILE_TIEROP_STATUS.
int fidTransferToFileTransferOp(FidTransferOp op) {
  if (op == ferrygateway::OFFLOAD) return zivu::FILE_OFFLOAD;
  if (op == ferrygateway::RECALL) return zivu::FILE_RECALL;
  return zivu::FILE_TIEROP_STATUS;
}

// Looks up the gateway's status in kTransferTexts. `retMsg` may be null, and an unknown status
// prints nothing even when `verbose` is set. `opcode` matters only for rows without a fixed text:
// success reads "File recall completed." for RECALL and "File transfer completed." for ABORT or
// STATUS.
int fileTxferToRetStatus(int txStatus, std::string* retMsg, FidTransferOp opcode, bool verbose) {
  for (const TransferText& row : kTransferTexts) {
    if (row.status != txStatus) continue;
    const char* text = row.text;
    if (text == nullptr) {
      text = opcode == ferrygateway::OFFLOAD  ? row.offload
             : opcode == ferrygateway::RECALL ? row.recall
                                              : row.other;
    }
    if (retMsg != nullptr) *retMsg = text;
    if (verbose) std::fprintf(row.toStdout ? stdout : stderr, "%s\n", text);
    return row.result;
  }
  if (retMsg != nullptr) retMsg->clear();
  return zivu::OP_FAIL;
}

void CopyTierText(const std::string& text, char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return;
  // Cuts the text to fit and always ends it with a null byte: with length 5, "queued" becomes
  // "queu".
  std::snprintf(buffer, static_cast<size_t>(length), "%s", text.c_str());
}

// Longer files are polled less often: up to 8 MiB every 5 seconds, up to 160 MiB every 10, beyond
// that every 30. MaxPolls divides 3600 by this value, so it must never be 0; the three steps allow
// 720, 360 and 120 polls without progress, an hour of sleeping in each case.
int TierOps::PollInterval(uint64_t size) {
  if (size <= 8388608) return 5;
  if (size <= 167772160) return 10;
  return 30;
}

int TierOps::TierOp(const TierOpRequest& request, TierOpResult* result) {
  const char* name = request.name != nullptr ? request.name : "";
  if (request.iop == zivu::FILE_TIERSTATUS) {
    result->status = status_.TierStatus(name, request.verbose, &result->retMsg);
    // The text takes its reason from errno, so no call that could change errno may come between
    // TierStatus and this branch. It goes to standard error only; `retMsg` keeps what TierStatus
    // left there.
    if (result->status == zivu::OP_FAIL) {
      const std::string text =
          StringPrintfCut(kMessageBytes, "Unable to determine status. %s.", STRERROR(errno));
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return result->status;
  }
  for (const TransferOp& op : kTransferOps) {
    if (op.iop != request.iop) continue;
    // The switch only picks the trace line; every transfer operation takes the same path after it.
    switch (op.opcode) {
      case ferrygateway::OFFLOAD:
        VEKT_TRACE(Client, Debug, "TFT:Got offload request for %s/%d\n", name, request.verbose);
        break;
      case ferrygateway::RECALL:
        VEKT_TRACE(Client, Debug, "TFT:Got recall request for %s/%d\n", name, request.verbose);
        break;
      case ferrygateway::ABORT:
        VEKT_TRACE(Client, Debug, "TFT:Got ABORT request for %s/%d\n", name, request.verbose);
        break;
      default:
        VEKT_TRACE(Client, Debug, "TFT:Got TIEROP_STATUS request for %s/%d\n", name,
                   request.verbose);
        break;
    }
    result->status = TierFileTransfer(request, op.opcode, result);
    return result->status;
  }
  return zivu::FTOS_SUCCESS;
}

int TierOps::TierFileTransfer(const TierOpRequest& request, FidTransferOp opcode,
                              TierOpResult* result) {
  batch_.MakeCurrent();
  // Reset first, so that an early return cannot leave an older reply in `result` marked as valid.
  // Transfer sets it again only once the gateway has answered.
  result->respValid = false;
  // A caller with an inode at hand skips the path lookup; the name is then only the label passed
  // along with the task.
  if (request.inode != nullptr) return Transfer(request, *request.inode, opcode, result);
  // This reference is held until Transfer returns, which works on the inode by plain reference.
  InodeRef inode;
  std::string trailpath;
  // Opening accepts files that are not regular, so that Transfer can turn them down with its own
  // message instead of a general open error.
  const OpenOptions options{.failIfNotRegular = false, .trailpath = &trailpath};
  const int err = opener_.Open(request.name != nullptr ? request.name : "", &inode, options);
  if (err != 0) {
    // The sign is dropped because strerror expects a positive number. Every open failure gives
    // INVALID_FILE, so the actual cause survives only in this text.
    result->retMsg = StringPrintfCut(kMessageBytes, "Tierfile transfer failed, %s",
                                     std::strerror(err < 0 ? -err : err));
    if (request.verbose) std::fprintf(stderr, "%s\n", result->retMsg.c_str());
    return zivu::INVALID_FILE;
  }
  return Transfer(request, *inode, opcode, result);
}

int TierOps::Transfer(const TierOpRequest& request, Inode& inode, FidTransferOp opcode,
                      TierOpResult* result) {
  // The common way out for failures: prints the text if asked, stores it as the message and
  // returns the status. Printing must come first, because the move empties `text`.
  const auto fail = [&](int status, std::string text) {
    if (request.verbose) std::fprintf(stderr, "%s\n", text.c_str());
    result->retMsg = std::move(text);
    return status;
  };
  // One copy of the attributes serves both the type check and the poll interval, so the two cannot
  // disagree if the inode changes meanwhile.
  const VekClntFileAttr attr = inode.fattr();
  if (attr.fileType != FTRegular) {
    return fail(zivu::INVALID_FILE, "Operation supported on regular files only");
  }
  FileTransferTask task{.opcode = opcode,
                        .filePath = request.name != nullptr ? request.name : "",
                        .primaryFid = inode.primaryFid(),
                        .blocking = request.blocking,
                        .verbose = request.verbose,
                        .pollInterval = PollInterval(attr.fileSize),
                        .shaHigh = request.shaHigh,
                        .shaLow = request.shaLow,
                        .uniq = request.uniq};
  VEKT_TRACE(Client, Debug, "TFT:Poll Interval : %d\n", task.pollInterval);

  zivu::ContainerLookupResponse containers;
  const uint32_t cid = inode.primaryFid().cid;
  if (core_.GetCidCache().getContainerInfo({&cid, 1}, &containers) != 0 ||
      containers.containers().empty()) {
    return fail(zivu::OP_FAIL, "Unable to determine volume info.");
  }
  const zivu::ContainerInfo& container = containers.containers(0);
  // The read-write volume is preferred where the container names one, so the gateway looked up
  // below is that volume's; otherwise the container's own volume counts.
  task.volId = static_cast<uint32_t>(container.has_rwvolumeid() ? container.rwvolumeid()
                                                                : container.volumeid());
  const int volId = static_cast<int>(task.volId);

  IPAddress oldIpAddr;
  // EINVAL is taken to mean that the volume has no tiering. It shares the NO_GATEWAY status with
  // the other errors and differs only in the message.
  if (const int err = gateway_.GetFerryGatewayInfo(volId, oldIpAddr, false)) {
    return fail(zivu::NO_GATEWAY, err == EINVAL ? "Volume is not a tiered volume."
                                                : "Unable to determine gateway info.");
  }
  oldIpAddr = gateway_.GetFerryGatewayIpAddr();
  RpcBinding* binding = gateway_.GetNewFerryGatewayBinding();
  if (binding == nullptr) return fail(zivu::OP_FAIL, "Unable to connect to gateway.");
  VEKT_TRACE(Client, Debug, "TFT:got binding to gw\n");

  // Each round runs the whole exchange again with the same task. Only a changed gateway address
  // and a busy gateway lead to another round; everything else returns.
  while (true) {
    FileTransferResult transfer;
    // Two results come back: `status` says whether the exchange itself worked, and
    // `transfer.status` is the gateway's word on the transfer, which counts only when `status` is
    // 0.
    const int status = PerformTierFileTask(core_, gateway_, binding, task, true, &transfer);
    VEKT_TRACE(Client, Debug, "TFT:Got status : %d, transferStatus : %d\n", status,
               transfer.status);
    // Stored before any check, so that a failure too reports the gateway that was tried.
    result->gw = transfer.gateway;
    if (status == EIO) {
      if (gateway_.GetFerryGatewayInfo(volId, oldIpAddr, true) != 0) {
        return fail(zivu::NO_GATEWAY, "Lost connection to gateway.");
      }
      const IPAddress newIpAddr = gateway_.GetFerryGatewayIpAddr();
      std::string oldText;
      std::string newText;
      if (SameAddressAfterRefresh(oldIpAddr, newIpAddr, &oldText, &newText)) {
        return fail(zivu::NO_GATEWAY, "Lost connection to gateway.");
      }
      oldIpAddr = newIpAddr;
      // The old binding belongs to the address that was lost, so the next round needs a new one.
      binding = gateway_.GetNewFerryGatewayBinding();
      if (binding == nullptr) return fail(zivu::OP_FAIL, "Unable to connect to gateway\n");
      VEKT_TRACE(Client, Debug, "TFT:got new gateway info2, ip : %s / %s\n", oldText, newText);
      continue;
    }
    // The poll limit ends the waiting, not the transfer: no abort is sent here, and the gateway
    // may still complete it.
    if (status == EINPROGRESS) return fail(zivu::OP_TIMEOUT, "Gateway taking too long.");
    if (status != 0) {
      return fail(zivu::OP_FAIL,
                  StringPrintfCut(kMessageBytes, "Error with file transfer (code : %d)\n", status));
    }
    // Only a blocking request waits for a gateway that is not ready. Without blocking, or once the
    // waits are used up, the status falls through to the table and returns OP_FAIL with the
    // "Gateway busy" text. FILE_MAX_PENDING_REACHED has the same text but is never waited for.
    if (request.blocking && transfer.status == ferrygateway::FILE_GW_NOT_READY &&
        fileSchedRetries_.load() <= kMaxBusyWaits - 1) {
      const int retries = ++fileSchedRetries_;
      VEKT_TRACE(Client, Debug, "TFT:Gw busy, sleeping.. retryCount: %d\n", retries);
      SleepFor(std::chrono::seconds(kBusySleepSecs));
      continue;
    }
    // With no job or no permission there is no operation to report, so `retOpcode` keeps the value
    // the caller had in it.
    if (transfer.status != ferrygateway::FILE_JOB_NOT_AVAILABLE &&
        transfer.status != ferrygateway::FILE_PERMISSION_DENIED) {
      result->retOpcode = fidTransferToFileTransferOp(transfer.opcode);
    }
    result->resp = std::move(transfer.reply);
    // Takes the operation that the gateway reported, not the one requested, so a status query
    // about a finished recall says "File recall completed." The move above took only the reply;
    // `status` and `opcode` are separate fields and still hold.
    const int outcome =
        fileTxferToRetStatus(transfer.status, &result->retMsg, transfer.opcode, request.verbose);
    // True for failures as well, such as FILE_NOT_FOUND: it tells that `resp` holds a gateway's
    // answer, not that the transfer succeeded.
    result->respValid = true;
    return outcome;
  }
}

}  // namespace vekt::fs
