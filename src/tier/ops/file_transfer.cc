/*
 * Sends one tier file request to a gateway and, when a blocking request is answered as queued,
 * polls with the transfer id from that answer until a status ends the wait. The return value and
 * the transfer's outcome are separate: an errno says that the request or the wait failed, while
 * `result->status` says what became of the transfer. Both the first answer and the polls read
 * their status through TransferStatusOf, which also finds values that the generated enum does not
 * know.
 */
#include "tier/ops/file_transfer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/ip_addr.h"
#include "cluster/call/proc.h"
#include "cluster/client_core.h"
#include "rpc/front/rpc_thr.h"
#include "tier/ops/transfer_gateway.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using ferrygateway::FileTransferRequest;
using ferrygateway::FileTransferResponse;
using ferrygateway::FileTransferStatus;

// How a status poll's answer moves the polling on.
enum class PollEnd : uint8_t {
  kDone,            // 0, with the statistics.
  kDoneQuiet,       // 0, without them.
  kGoesOn,          // Polls again while the limit allows, else EINPROGRESS.
  kVolNotAssigned,  // EIO: the caller asks ZIVU for the volume's gateway again.
};

struct PollRow {
  FileTransferStatus status;
  PollEnd end;
};

// A failed or aborted transfer ends the polling just as a successful one does, with 0, so callers
// have to look at `result->status` to tell them apart.
constexpr PollRow kPollTable[] = {
    {ferrygateway::FILE_TRANSFER_SUCCESS, PollEnd::kDone},
    {ferrygateway::FILE_TRANSFER_FAILURE, PollEnd::kDone},
    {ferrygateway::FILE_TRANSFER_ABORTED, PollEnd::kDone},
    {ferrygateway::FILE_TRANSFER_ABORTED_SHARDED_VOLTASK, PollEnd::kDone},
    {ferrygateway::FILE_NOT_FOUND, PollEnd::kDoneQuiet},
    {ferrygateway::FILE_EMPTY, PollEnd::kDoneQuiet},
    {ferrygateway::FILE_JOB_NOT_AVAILABLE, PollEnd::kDoneQuiet},
    {ferrygateway::FILE_PERMISSION_DENIED, PollEnd::kDoneQuiet},
    {ferrygateway::FILE_TRANSFER_IN_PROGRESS, PollEnd::kGoesOn},
    {ferrygateway::FILE_QUEUED, PollEnd::kGoesOn},
    {ferrygateway::FILE_ABORT_IN_PROGRESS, PollEnd::kGoesOn},
    {ferrygateway::FILE_VOL_NOT_ASSIGNED, PollEnd::kVolNotAssigned},
};

// Any other status goes on as an in-progress one does, so that a gateway that keeps answering
// it cannot hold the caller beyond the poll limit.
PollEnd PollEndOf(int status) {
  // The status is compared as a plain int because it may be a number outside the enum.
  for (const PollRow& row : kPollTable) {
    if (row.status == status) return row.end;
  }
  return PollEnd::kGoesOn;
}

int Exchange(RpcBinding* binding, const FileTransferRequest& request, FileTransferResponse* reply) {
  // Polls reuse one reply object; clearing it keeps fields of the previous answer from passing for
  // new ones.
  reply->Clear();
  return RpcThr::SendRequest(binding, kGatewayProgram, ferrygateway::FileTransferProc, &request,
                             reply);
}

int FillCredentials(ClientCore& core, FileTransferRequest* request) {
  const int err = core.AddCredentials(request->mutable_creds());
  if (err != 0) {
    VEKT_TRACE(Client, Err, "PerformTierFileTask, AddCredentials failed with err: %d", err);
  }
  return err;
}

std::string GatewayText(TransferGateway& gateway) {
  const IPAddress address = gateway.GetFerryGatewayIpAddr();
  IpAddr ip;
  ip.CopyFrom(&address);
  char text[64];
  ip.toString(text, sizeof(text));
  // Formatted into 64 bytes.
  std::string out =
      "[" + std::string(text) + "]:" + std::to_string(static_cast<uint32_t>(address.port()));
  // 63 characters are what a 64-byte buffer holds beside its terminating NUL.
  if (out.size() > 63) out.resize(63);
  return out;
}

int Poll(ClientCore& core, RpcBinding* binding, const FileTransferTask& task,
         const ferrygateway::FileTransferId& ftid, FileTransferResult* result) {
  FileTransferRequest request;
  request.set_volid(task.volId);
  // The polls ask with STATUS whatever the task's own opcode was; the transfer id ties them to the
  // queued transfer.
  request.set_opcode(ferrygateway::STATUS);
  request.set_filepath(task.filePath);
  *request.mutable_ftid() = ftid;
  task.primaryFid.CopyTo(request.mutable_primaryfid());
  request.set_isblockingreq(true);
  // Filled once: each poll sends this same request with the same credentials.
  if (const int err = FillCredentials(core, &request)) return err;
  const int maxPolls = MaxPolls(task.pollInterval);
  int numPolls = 0;
  int oldCompleted = 0;
  int oldFailed = 0;
  FileTransferResponse reply;
  while (true) {
    // The wait comes before the first poll too, so even a transfer that finishes at once costs one
    // interval.
    SleepFor(std::chrono::seconds(task.pollInterval));
    VEKT_TRACE(Client, Debug, "TFT:Checking file transfer status\n");
    ++numPolls;
    // One failed exchange ends the polling without a retry; `result->status` then keeps what the
    // poll before it stored, if there was one.
    if (Exchange(binding, request, &reply) != 0) {
      VEKT_TRACE(Client, Debug, "TFT:Unable to check status of taskId : %d\n", 0);
      return EIO;
    }
    // Stored before it is judged, so a caller that gets EIO for an unassigned volume or
    // EINPROGRESS still sees the last status.
    result->status = TransferStatusOf(reply);
    const PollEnd end = PollEndOf(result->status);
    if (end == PollEnd::kVolNotAssigned) {
      VEKT_TRACE(Client, Debug, "TFT:Got vol not assigned err for status check");
      return EIO;
    }
    if (end != PollEnd::kDoneQuiet && task.verbose && reply.has_stats()) {
      const ferrygateway::FileTransferStats& stats = reply.stats();
      std::printf("fids scheduled: %d ; fids completed: %d ; fids failed: %d\n", stats.totalfids(),
                  stats.completedfids(), stats.failedfids());
      std::fflush(stdout);
      // A change in either count restarts the limit, so here it bounds the polls without progress
      // and not the length of the transfer.
      if (stats.completedfids() != oldCompleted || stats.failedfids() != oldFailed) {
        oldCompleted = stats.completedfids();
        oldFailed = stats.failedfids();
        numPolls = 0;
      }
    }
    VEKT_TRACE(Client, Debug, "TFT:Got %d status from gateway for file %s\n", result->status,
               task.filePath);
    // Tested before the limit, so a final status that arrives on the last poll still returns 0.
    if (end != PollEnd::kGoesOn) return 0;
    // With a limit of 3 and no restart, the fourth unfinished poll gives up. The transfer itself
    // is not aborted by this.
    if (numPolls > maxPolls) return EINPROGRESS;
  }
}

}  // namespace

int TransferStatusOf(const FileTransferResponse& reply) {
  using google::protobuf::internal::WireFormatLite;
  // The protobuf parser puts an enum number it does not know among the unknown fields, and the
  // accessor would then return the default. The raw bytes are therefore searched first, and the
  // accessor answers only when they hold no such field.
  const std::string& unknown = reply.unknown_fields();
  google::protobuf::io::CodedInputStream fields(reinterpret_cast<const uint8_t*>(unknown.data()),
                                                static_cast<int>(unknown.size()));
  // ReadTag returns 0 at the end of the bytes and on a malformed tag, which ends the loop either
  // way.
  while (const uint32_t tag = fields.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) ==
        FileTransferResponse::kTransferstatusFieldNumber) {
      uint32_t status = 0;
      // A negative enum value travels as a sign-extended 64-bit varint; ReadVarint32 keeps its low
      // 32 bits, so the cast gives back -1 for -1. An unreadable varint counts as 0.
      return fields.ReadVarint32(&status) ? static_cast<int>(status) : 0;
    }
    if (!WireFormatLite::SkipField(&fields, tag)) break;
  }
  return reply.transferstatus();
}

int PerformTierFileTask(ClientCore& core, TransferGateway& gateway, RpcBinding* binding,
                        const FileTransferTask& task, bool wantGateway,
                        FileTransferResult* result) {
  // Set before anything can fail, so the result names the requested operation on the error paths
  // too.
  result->opcode = task.opcode;
  FileTransferRequest request;
  request.set_volid(task.volId);
  request.set_opcode(task.opcode);
  request.set_filepath(task.filePath);
  request.set_isblockingreq(task.blocking);
  if (const int err = FillCredentials(core, &request)) return err;
  // A `uniq` of 0 means that the caller names no earlier transfer, and the request then goes out
  // without an id.
  if (task.uniq != 0) {
    VEKT_TRACE(Client, Debug, "TFT:Adding ftid 0x%lx.0x%ld.0x%lx\n", task.shaHigh, task.shaLow,
               task.uniq);
    ferrygateway::FileTransferId& ftid = *request.mutable_ftid();
    // The field is repeated and its order carries the meaning: first the high half, then the low
    // one.
    ftid.add_shahash(static_cast<uint64_t>(task.shaHigh));
    ftid.add_shahash(static_cast<uint64_t>(task.shaLow));
    ftid.set_uniq(static_cast<uint64_t>(task.uniq));
  }
  task.primaryFid.CopyTo(request.mutable_primaryfid());

  FileTransferResponse reply;
  // Any RPC error becomes EIO for the caller; the original code appears only in the trace.
  if (const int err = Exchange(binding, request, &reply)) {
    VEKT_TRACE(Client, Debug, "TFT:Unable to schedule file transfer, rpc error: %d\n", err);
    return EIO;
  }
  // Done once the gateway has answered but before the answer is judged, so a refused request still
  // tells which gateway was used.
  if (wantGateway || task.verbose) {
    const std::string text = GatewayText(gateway);
    if (task.verbose) std::printf("Using gateway %s\n", text.c_str());
    if (wantGateway) result->gateway = text;
  }
  // This is the gateway's verdict on the request as a whole, apart from the transfer status read
  // below.
  if (reply.status() != 0) {
    VEKT_TRACE(Client, Debug, "TFT:Unable to schedule file transfer at gateway, error: %d\n",
               reply.status());
    return EINVAL;
  }
  const int status = TransferStatusOf(reply);
  if (status == ferrygateway::FILE_VOL_NOT_ASSIGNED) {
    VEKT_TRACE(Client, Debug,
               "TFT:Unable to schedule file transfer at gateway, vol not assigned, err: %d\n", 0);
    return EIO;
  }
  // A caller that does not wait gets the remaining statuses as they are, with 0, including those
  // that the switch below turns into EFAULT. The gateway's opcode, when present, replaces the
  // requested one.
  if (!task.blocking) {
    if (reply.has_opcode()) result->opcode = reply.opcode();
    result->status = status;
    result->reply = std::move(reply);
    return 0;
  }
  switch (status) {
    // These refusals and the busy gateway below count as answers: they leave the switch and return
    // 0 with the status in the result.
    case ferrygateway::FILE_NOT_FOUND:
    case ferrygateway::FILE_MAX_PENDING_REACHED:
    case ferrygateway::FILE_PERMISSION_DENIED:
      VEKT_TRACE(Client, Debug, "TFT:Unable to schedule FT request at gateway,  txStatus: %d\n",
                 status);
      break;
    case ferrygateway::FILE_GW_NOT_READY:
      VEKT_TRACE(Client, Debug,
                 "TFT:Unable to schedule FT req at gateway, gateway busy,  txStatus: %d\n", status);
      break;
    case ferrygateway::FILE_QUEUED: {
      // Without an id there is nothing to poll for.
      if (!reply.has_ftid()) return EINVAL;
      VEKT_TRACE(Client, Debug, "TFT:Scheduled file transfer. Got txStatus: %d\n", status);
      // Copied before the reply is moved from, as the polls still need it.
      const ferrygateway::FileTransferId ftid = reply.ftid();
      // The caller keeps the answer that named the transfer; the polls' answers are not kept.
      result->reply = std::move(reply);
      return Poll(core, binding, task, ftid, result);
    }
    // Takes in each status not listed above, even one that would end a poll normally. The result
    // keeps the requested opcode, but neither this status nor the reply is stored.
    default:
      VEKT_TRACE(Client, Debug,
                 "TFT:Unable to schedule file transfer request at gateway, txStatus: %d\n", status);
      return EFAULT;
  }
  result->opcode = task.opcode;
  result->status = status;
  result->reply = std::move(reply);
  return 0;
}

}  // namespace vekt::fs
