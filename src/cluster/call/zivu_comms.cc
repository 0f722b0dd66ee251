/*
 * Sends a typed or raw request to one ZIVU node after another until one answers, the retry policy
 * gives up or the client closes. The public overloads pack their arguments into a ZivuRequest for
 * Send, whose loop takes a binding from the CidCache, transmits, reads a status and lets ZivuRetry
 * choose the next step. For a raw request, CopyRawReply stores that status on the RPC thread
 * before the completion resumes the loop. SendContainerAssignReq builds on the typed form and then
 * feeds the reply's containers to the cache on the executor.
 */
#include "cluster/call/zivu_comms.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/reply_status.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/containers/entry_builder.h"
#include "cluster/settings/host_info.h"
#include "cluster/zivu/zivu_list.h"
#include "cluster/zivu/zivu_retry.h"
#include "proto/zivu.pb.h"
#include "rpc/frame/program_ids.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using Step = ZivuRetry::Step;

// One request in either form. It lives in its step's frame.
struct ZivuRequest {
  uint16_t progId;
  uint16_t procId;
  // Typed.
  const RpcThr::Message* req = nullptr;
  RpcThr::Message* resp = nullptr;
  ZivuCommManager::GetStatusFn getStatus = nullptr;
  ZivuCommManager::StatusReader readStatus = nullptr;  // In place of getStatus.
  const void* statusContext = nullptr;
  // Raw.
  iovec reqIov = {};
  ZivuCommManager::CopyCallbackFunc* copyCb = nullptr;
  void* copyCbArg = nullptr;
  int status = 0;           // Of the last raw reply.
  bool emptyReply = false;  // The last raw reply carried no message.

  // A null req is what marks a request as raw, so a typed caller must pass a message.
  bool raw() const { return req == nullptr; }
};

// Runs on the RPC thread, before the completion.
void CopyRawReply(int dataLen, uint8_t* dataBuf, void* arg) {
  // Points into the frame of Send, which stays alive because Send is suspended until the
  // completion.
  auto* request = static_cast<ZivuRequest*>(arg);
  request->emptyReply = dataLen <= 0;
  if (dataLen <= 0) {
    request->status = EPROTO;
    VEKT_TRACE(Client, Debug, "ZivuRespCopyCb %d:%d status EPROTO", request->progId,
               request->procId);
    return;
  }
  // Runs for every reply that has bytes, even one that leads to another try, so the callback must
  // replace what an earlier reply left behind.
  request->copyCb(dataLen, dataBuf, request->copyCbArg);
  request->status = ZivuCommManager::GetStatus(request->progId, request->procId,
                                               {dataBuf, static_cast<size_t>(dataLen)});
  VEKT_TRACE(Client, Debug, "ZivuRespCopyCb %d:%d status %d\n", request->progId, request->procId,
             request->status);
}

// The lambda copies just the two pointers; the request itself must stay in place until the
// completion, which Send ensures by awaiting it.
auto TransmitTo(RpcBinding* binding, ZivuRequest* request) {
  return Completion([=](CallbackFunc* cb, void* arg) {
    SendOptions send{.asyncCB = cb, .asyncCBarg = arg};
    if (request->raw()) {
      // Reset for each try, so that a try whose reply never arrives does not show the status of an
      // earlier node.
      request->status = 0;
      request->emptyReply = false;
      send.requestData = {&request->reqIov, 1};
      send.envCB = CopyRawReply;
      send.envCBArg = request;
    } else {
      // The same message serves every try; clearing it keeps fields of an earlier node's reply out
      // of this one.
      request->resp->Clear();
    }
    (void)RpcThr::SendRequest(binding, request->progId, request->procId, request->req,
                              request->resp, send);
  });
}

// A ticket problem is traced in place of the RPC error. A reply that merely carries an error
// status leaves no trace here.
void TraceFailure(const ZivuTry& attempt) {
  if (const char* problem = attempt.ticketProblem()) {
    VEKT_TRACE(
        Client, Err,
        "ContainerLookup RPC failed since there is %s to reach ZIVU. Use vektlogin to obtain "
        "a ticket and retry",
        problem);
  } else if (attempt.err != 0) {
    VEKT_TRACE(Client, Err, "RPC to ZIVU %s failed with error %s (%d)", attempt.peer(),
               STRERROR(attempt.err), attempt.err);
  }
}

void TracePause(const Step& step, int numTries, bool hardMount) {
  if (step.fastPause) {
    VEKT_TRACE(Client, Info, "FastBackoff in function %s at %d numTries %d hardMount %d",
               "HandleZivuRpcReply", __LINE__, numTries, hardMount);
  } else {
    VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
               "HandleZivuRpcReply", __LINE__, numTries, hardMount);
  }
}

// Takes the request by value, so that the coroutine owns it across its suspensions and the
// overloads can pass temporaries. What its pointers refer to is not copied and must live until the
// end.
Async Send(ClientCore& core, ZivuRequest request) {
  CidCache& cache = core.GetCidCache();
  const bool needsMaster = ZivuCommManager::NeedsMasterForProc(request.progId, request.procId);
  // A soft mount gives up once it has left every node: a try that failed with an RPC error, or a
  // node that cannot serve yet, then ends with EAGAIN. ESRCH ends it at the third try.
  ZivuRetry retry({.name = "HandleZivuRpcReply",
                   .needsMaster = needsMaster,
                   .giveUpAfterRpcError = EAGAIN,
                   .giveUpAfterBusy = EAGAIN,
                   .softMountLimitsBusy = true});
  co_await OnQueue(ZivuCommManager::QueueFor(needsMaster));
  // Only a move updates this, so a later try that pauses without moving still goes by the outcome
  // of the last move.
  bool outOfNodes = false;
  while (true) {
    ZivuTry attempt{.numTries = retry.numTries()};
    // The quick lookup stays on the queue; only when it has no binding to give is the slower one,
    // which may do I/O, run off it.
    if (!cache.GetZivuBindingAtOnce(retry.needsMaster(), &attempt.binding)) {
      // Rereading the cluster list may ask the nodes that it names.
      (void)co_await Blocking([&cache, &attempt, &retry] {
        attempt.binding = cache.GetZivuBinding(retry.needsMaster());
        return 0;
      });
    }
    if (attempt.binding == nullptr) {
      errno = EPIPE;
      co_return EPIPE;
    }
    VEKT_TRACE(Client, Debug, "Sending RPC %p %d:%d to ZIVU: %s", &request, request.progId,
               request.procId, attempt.peer());
    attempt.err = co_await TransmitTo(attempt.binding, &request);
    // Any reply counts as an answer from the node, even one with an error status. After an RPC
    // error no status is read, since there is no reply to read it from.
    if (attempt.err == 0) {
      cache.Answered(attempt.binding);
      attempt.status = request.raw()        ? request.status
                       : request.readStatus ? request.readStatus(request.statusContext)
                                            : request.getStatus(request.resp);
    }
    if (attempt.status == ESRCH) cache.SwitchToHardMount();
    // Read after the possible switch above, so that an ESRCH reply is judged by the mode in force
    // after it.
    attempt.hardMount = cache.isHardMount();
    TraceFailure(attempt);

    // The decision can take two rounds: AfterTry may ask for a move, and AfterMove then replaces
    // that step once it is known whether any node is left.
    Step step = retry.AfterTry(attempt, attempt.hardMount);
    if (step.kind == Step::Kind::kMove) {
      // Leaving the last node may sleep, so it happens off the queue.
      const ZivuRetry::Move move = step.move;
      // MoveToNextZivu may change the count through the pointer, so it works on a local that is
      // written back to the retry state afterwards.
      int numTries = retry.numTries();
      outOfNodes = co_await Blocking([&cache, &attempt, &numTries, move] {
        return cache.MoveToNextZivu(attempt.binding, &numTries, move.moveMaster, move.invalidate)
                   ? 1
                   : 0;
      });
      retry.numTries() = numTries;
      // No node has the procedure.
      if (attempt.err == ENOSYS && outOfNodes) co_return ENOSYS;
      step = retry.AfterMove(attempt, outOfNodes, cache.isHardMount());
    }
    // A raw caller reads the status from the bytes, so a reply without any is no answer.
    if (step.kind == Step::Kind::kAnswered)
      co_return request.raw() && request.emptyReply ? EPROTO : 0;
    if (step.kind == Step::Kind::kFail) co_return step.error;
    if (step.pauseSecs > 0) {
      TracePause(step, retry.numTries(), cache.isHardMount());
      co_await Delay(std::chrono::seconds(step.pauseSecs));
      // A soft mount that has been through every node ends with what the pause was for.
      if (outOfNodes && !cache.isHardMount()) co_return attempt.cause();
    }
    // Checked at the end of a round: a client that is already closing still makes one try, and an
    // answer or final error from that try is returned rather than ECANCELED.
    if (core.closeInProgress()) co_return ECANCELED;
  }
}

// An address of neither family counts as not given.
bool Usable(const IpAddr& ip) { return ip.has_ipv4() || ip.has_ipv6(); }

// Runs on the task executor.
int AddAssignedContainers(CidCache& cache, const zivu::ContainerAssignResponse& reply,
                          std::string* serialized) {
  const int count = reply.containers_size();
  // The count is widened before it is multiplied: 100,000 containers of 32,768 MB make
  // 3,276,800,000, which would not fit in 32 bits.
  VEKT_TRACE(Client, Debug, "numContainers %d availSizeMB %ld expireTime %lu", count,
             int64_t{count} * reply.containerbuffersizemb(),
             CurrentTimeMillis() + uint64_t{1000} * reply.expireaftersecs());
  // The reply's own status is not looked at here, and no record's outcome stops the loop or
  // changes the 0 returned.
  for (const zivu::ContainerInfo& info : reply.containers()) {
    // Traces what is wrong with a record; AddContainerInfo then leaves it out.
    (void)checkCInfoSanity(info.containerid(), info, false);
    (void)cache.AddContainerInfo(info.containerid(), info, {.ctx = "ContainerAssignDone"});
  }
  if (serialized != nullptr) *serialized = reply.SerializeAsString();
  return 0;
}

}  // namespace

// The request and response live in this coroutine's frame, which keeps them alive for the nested
// send. The string behind `reply` is written last, on the executor, so it must stay valid until
// the operation completes.
Async ZivuCommManager::SendContainerAssignReq(ClientCore& core, uint32_t volId,
                                              bool fetchMetaContainers, const IpAddr* clientIp,
                                              uint32_t port, std::string* reply) {
  zivu::ContainerAssignRequest request;
  zivu::ContainerAssignResponse response;
  request.set_volumeid(static_cast<int32_t>(volId));
  // Creates the field even if neither address below is usable; it then goes out without an address
  // or port. A given address of neither family falls back to this process's own, and the caller's
  // port is then replaced by 0.
  IPAddress* client = request.mutable_client();
  const IpAddr& own = ProcessClientIds().clientIp;
  if (clientIp != nullptr && Usable(*clientIp)) {
    clientIp->toIPAddress(client);
    client->set_port(port);
  } else if (Usable(own)) {
    own.toIPAddress(client);
    client->set_port(0);
  }
  request.set_needmetacontainers(fetchMetaContainers);
  request.set_ipv6support(true);
  int err = co_await FsrvComms::AddCredentials(core, nullptr, request.mutable_creds());
  if (err != 0) co_return err;
  // Picks the template overload, so the response's status() steers the retries. Credentials are
  // added before this, and a failure there ends the operation with nothing sent to ZIVU.
  err = co_await SendRequestToZivu(core, ZivuProgramId, zivu::ContainerAssignProc, &request,
                                   &response);
  if (err != 0) co_return err;
  CidCache& cache = core.GetCidCache();
  // Capturing locals by reference works because this frame stays suspended until the executor has
  // run the lambda.
  co_return co_await EndOnExecutor(
      [&cache, &response, reply] { return AddAssignedContainers(cache, response, reply); });
}

Async ZivuCommManager::SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                         const Message* req, Message* resp, GetStatusFn getStatus) {
  return Send(
      core, {.progId = progId, .procId = procId, .req = req, .resp = resp, .getStatus = getStatus});
}

Async ZivuCommManager::SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                         const Message* req, Message* resp, StatusReader getStatus,
                                         const void* context) {
  return Send(core, {.progId = progId,
                     .procId = procId,
                     .req = req,
                     .resp = resp,
                     .readStatus = getStatus,
                     .statusContext = context});
}

Async ZivuCommManager::SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                         std::span<const uint8_t> request, CopyCallbackFunc* copyCb,
                                         void* copyCbArg) {
  VEKT_TRACE(Client, Debug, "SendRequestToZivu %d:%d", progId, procId);
  // Leaving req null makes this a raw request. The iovec refers to the caller's bytes, which each
  // try sends again, so they must stay valid and unchanged until the end. The cast is needed
  // because an iovec has no const form.
  ZivuRequest raw{.progId = progId,
                  .procId = procId,
                  .reqIov = {const_cast<uint8_t*>(request.data()), request.size()},
                  .copyCb = copyCb,
                  .copyCbArg = copyCbArg};
  return Send(core, raw);
}

int ZivuCommManager::GetStatus(uint16_t progId, uint16_t procId, std::span<const uint8_t> reply) {
  return ZivuReplyStatus(progId, procId, reply);
}

// For a program other than ZIVU itself the answer is false whatever the procedure, so its requests
// run on queue 5.
bool ZivuCommManager::NeedsMasterForProc(uint16_t progId, uint16_t procId) {
  return progId == ProgramId::ZIVUServer && ZivuClient::OnlyTheMasterServes(procId);
}

}  // namespace vekt::fs
