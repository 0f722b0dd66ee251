// Requests that the server serialized itself, carried over the client's bindings, security and
// retry rules; the reply bytes go back to the server as they are.
#include "file/async/raw_requests.h"

#include <cerrno>
#include <span>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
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

}  // namespace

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
