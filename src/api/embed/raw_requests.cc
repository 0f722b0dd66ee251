// Requests that the server serialized itself, carried over the client's bindings, security and
// retry rules; the reply bytes go back to the server as they are.
#include "file/async/raw_requests.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "base/ip_addr.h"
#include "client/vek_client.h"
#include "cluster/call/zivu_comms.h"

namespace vekt::fs {
namespace {

// The server's copy callback, in the form that the request layer calls.
struct ReplyCopy {
  static void Hand(int length, uint8_t* bytes, void* arg) {
    const auto* copy = static_cast<const ReplyCopy*>(arg);
    copy->cb(length, bytes, copy->arg);
  }

  RespCopyCallbackFunc cb;
  void* arg;
};

// 0, or EINVAL for bytes that cannot be a request.
int CheckRequest(const void* reqBuf, int reqLen, RespCopyCallbackFunc respCopyCb) {
  if (reqLen < 0 || (reqBuf == nullptr && reqLen > 0) || respCopyCb == nullptr) return EINVAL;
  return 0;
}

std::span<const uint8_t> BytesOf(const void* reqBuf, int reqLen) {
  return {static_cast<const uint8_t*>(reqBuf), static_cast<size_t>(reqLen)};
}

Async ToFsrv(VekClient* client, Fid fid, uint16_t prog, uint16_t proc,
             std::span<const uint8_t> request, ReplyCopy copy) {
  co_return co_await SendRawRequestToFsrvAsync(*client, *client, fid, prog, proc, request,
                                               ReplyCopy::Hand, &copy);
}

Async ToLocalService(VekClient* client, uint16_t port, uint16_t prog, uint16_t proc,
                     std::span<const uint8_t> request, ReplyCopy copy) {
  co_return co_await SendRequestToLocalServiceAsync(*client, *client, port, prog, proc, request,
                                                    ReplyCopy::Hand, &copy);
}

Async ToZivu(VekClient* client, uint16_t prog, uint16_t proc, std::span<const uint8_t> request,
             ReplyCopy copy) {
  co_return co_await ZivuCommManager::SendRequestToZivu(*client, prog, proc, request,
                                                        ReplyCopy::Hand, &copy);
}

// What the server's callback sees of an assignment: the reply, serialized, lives until the callback
// has returned, which is after the operation's frame has gone.
struct Assignment {
  static void Done(void* arg, int err) {
    std::unique_ptr<Assignment> assignment(static_cast<Assignment*>(arg));
    if (err == 0 && assignment->respPtr != nullptr && assignment->respLen != nullptr) {
      *assignment->respPtr = assignment->reply.data();
      *assignment->respLen = static_cast<int>(assignment->reply.size());
    }
    if (err != 0) {
      VEKT_TRACE(Client, Err, "ContainerAssign failed for volume %u with error %s(%d)",
                 assignment->volId, STRERROR(err), err);
    }
    assignment->cb(assignment->cbArg, err);
  }

  std::string reply;
  uint32_t volId;
  char** respPtr;
  int* respLen;
  CallbackFunc* cb;
  void* cbArg;
};

Async AssignContainers(VekClient* client, uint32_t volId, bool fetchMetaContainers,
                       std::optional<IpAddr> clientIp, uint32_t port, std::string* reply) {
  co_return co_await ZivuCommManager::SendContainerAssignReq(
      *client, volId, fetchMetaContainers, clientIp ? &*clientIp : nullptr, port, reply);
}

}  // namespace

void ContainerAssign(uint64_t fs, uint32_t volId, bool fetchMetaContainers, const IpAddr* clientIp,
                     uint32_t port, char** respPtr, int* respLen, CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr) return Refuse("ContainerAssign", EINVAL, cb, cbArg);
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("ContainerAssign", err, cb, cbArg);
  }
  // An address of no family stands for this host, as no address does.
  std::optional<IpAddr> from;
  if (clientIp != nullptr && clientIp->isValid()) from = *clientIp;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    auto assignment =
        std::make_unique<Assignment>(Assignment{{}, volId, respPtr, respLen, cb, cbArg});
    std::string* reply = &assignment->reply;
    Start(AssignContainers(client, volId, fetchMetaContainers, from, port, reply), Assignment::Done,
          assignment.release(), WAPool::kAsyncContainerAssign);
  });
}

void SendRequestToZivu(uint64_t fs, int rpcProg, int rpcProc, const void* reqBuf, int reqLen,
                       RespCopyCallbackFunc respCopyCb, void* copyArg, CallbackFunc* cb,
                       void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr) return Refuse("SendRequestToZivu", EINVAL, cb, cbArg);
  if (const int err = CheckRequest(reqBuf, reqLen, respCopyCb); err != 0) {
    return Refuse("SendRequestToZivu", err, cb, cbArg);
  }
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("SendRequestToZivu", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(ToZivu(client, static_cast<uint16_t>(rpcProg), static_cast<uint16_t>(rpcProc),
                 BytesOf(reqBuf, reqLen), ReplyCopy{respCopyCb, copyArg}),
          cb, cbArg, WAPool::kSendZivuRequest);
  });
}

void SendRequestToFsrv(uint64_t fs, const Fid* fid, int rpcProg, int rpcProc, const void* reqBuf,
                       int reqLen, RespCopyCallbackFunc respCopyCb, void* copyArg, CallbackFunc* cb,
                       void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr || fid == nullptr) return Refuse("SendRequestToFsrv", EINVAL, cb, cbArg);
  if (const int err = CheckRequest(reqBuf, reqLen, respCopyCb); err != 0) {
    return Refuse("SendRequestToFsrv", err, cb, cbArg);
  }
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("SendRequestToFsrv", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(ToFsrv(client, *fid, static_cast<uint16_t>(rpcProg), static_cast<uint16_t>(rpcProc),
                 BytesOf(reqBuf, reqLen), ReplyCopy{respCopyCb, copyArg}),
          cb, cbArg, WAPool::kSendRpcToFsrv);
  });
}

void SendRequestToLocalService(uint64_t fs, uint16_t port, int rpcProg, int rpcProc,
                               const void* reqBuf, int reqLen, RespCopyCallbackFunc respCopyCb,
                               void* copyArg, CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  if (cb == nullptr) return Refuse("SendRequestToLocalService", EINVAL, cb, cbArg);
  if (const int err = CheckRequest(reqBuf, reqLen, respCopyCb); err != 0) {
    return Refuse("SendRequestToLocalService", err, cb, cbArg);
  }
  if (const int err = ClientOf(fs, &client); err != 0) {
    return Refuse("SendRequestToLocalService", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(
        ToLocalService(client, port, static_cast<uint16_t>(rpcProg), static_cast<uint16_t>(rpcProc),
                       BytesOf(reqBuf, reqLen), ReplyCopy{respCopyCb, copyArg}),
        cb, cbArg, WAPool::kSendRpcToFsrv);
  });
}

}  // namespace vekt::fs
