// The asynchronous sender of requests to the programs that the ZIVU nodes serve: ZIVU itself, the
// policy server and the object-store service. It fails over between the nodes as the blocking
// ZivuClient does, and never blocks a work queue.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cluster/call/async.h"
#include "rpc/front/rpc_thr.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class IpAddr;

class VEKT_EXPORT ZivuCommManager {
 public:
  using Message = RpcThr::Message;
  using GetStatusFn = int (*)(const Message* reply);
  // Reads the status of the reply that `context` knows of.
  using StatusReader = int (*)(const void* context);
  // Receives a raw reply's bytes on the RPC thread; they are valid only during the call.
  using CopyCallbackFunc = void(int dataLen, uint8_t* dataBuf, void* arg);

  ZivuCommManager() = delete;

  // Ends with 0 once a reply arrived whose status is neither ESRCH nor EROFS: the caller reads that
  // status in `resp`. Otherwise EPIPE without a node, a ticket error at once, ENOSYS when every
  // node lacks the procedure, and on a soft mount EAGAIN, ESRCH or EROFS once the nodes are used
  // up; a hard mount never gives up. `req` and `resp` must outlive the step. Runs on queue 4 when
  // the request needs the master, else on 5, and ends there.
  static Async SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                 const Message* req, Message* resp, GetStatusFn getStatus);

  static Async SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                 const Message* req, Message* resp, StatusReader getStatus,
                                 const void* context);

  template <typename Reply>
  static Async SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                 const Message* req, Reply* resp) {
    return SendRequestToZivu(core, progId, procId, req, resp, [](const Message* reply) {
      return static_cast<const Reply*>(reply)->status();
    });
  }

  // The same for a request that is already serialized. Each reply's bytes go to `copyCb` before its
  // status is read from them; an empty reply counts as one with status EPROTO, and when it is the
  // last the request ends with EPROTO.
  static Async SendRequestToZivu(ClientCore& core, uint16_t progId, uint16_t procId,
                                 std::span<const uint8_t> request, CopyCallbackFunc* copyCb,
                                 void* copyCbArg);

  // Asks the master ZIVU for containers of volume `volId` to write new data to, on behalf of the
  // client at `clientIp` and `port` (null: this process, port 0), and adds every container that the
  // reply lists to the container cache. 0 when a reply arrived: the assignment's own status is in
  // `*reply`, serialized, if `reply` is not null. The reply is taken in, and the operation then
  // completes, on a task-executor thread; without an executor, ESRCH on the ZIVU queue. A failed
  // exchange completes on that queue too.
  static Async SendContainerAssignReq(ClientCore& core, uint32_t volId, bool fetchMetaContainers,
                                      const IpAddr* clientIp, uint32_t port, std::string* reply);

  // The status of a raw reply of program 2345, 5001 or 6001; EPROTONOSUPPORT for a procedure that
  // has no decoder, EPROTO for bytes that do not parse.
  static int GetStatus(uint16_t progId, uint16_t procId, std::span<const uint8_t> reply);

  // Whether only the master ZIVU serves a procedure.
  static bool NeedsMasterForProc(uint16_t progId, uint16_t procId);

  // The work queue of a request.
  static uint32_t QueueFor(bool needsMaster) { return needsMaster ? 4 : 5; }
};

}  // namespace vekt::fs
