#pragma once

#include <string>
#include <string_view>

#include "minicluster/fixture/mini_cluster.h"
#include "rpc/front/rpc_thr.h"

namespace vekt::fs {

// Speaks to a mini cluster by bare calls: no caches and no retries. Thread-safe.
class PlainClient {
 public:
  static constexpr uint64_t kBlock = 8192;

  // A write with the bytes that go behind it.
  struct Transfer {
    WriteFileRequest request;
    std::string data;
  };

  explicit PlainClient(MiniCluster& cluster, bool secure = false);

  // Returns the call's error, negated, or else the reply's status.
  template <typename Request, typename Reply>
  int Call(const std::string& node, MiniCluster::Proc proc, Request request, Reply& reply,
           const SendOptions& options = {}) {
    if constexpr (requires { request.creds(); }) {
      if (!request.has_creds()) *request.mutable_creds() = user;
    }
    reply.Clear();
    const int err = RpcThr::SendRequest(BindingTo(node), proc.program, proc.procedure, &request,
                                        &reply, options);
    return err != 0 ? -err : reply.status();
  }

  // Sends the call without waiting for its reply: `options.asyncCB` runs once with the call's
  // error (the reply's status is in `reply`). `request`, the options' buffers and `reply` outlive
  // the call. Calls to one node go by one connection, in the order they are sent.
  template <typename Request, typename Reply>
  void Send(const std::string& node, MiniCluster::Proc proc, Request& request, Reply& reply,
            const SendOptions& options) {
    if constexpr (requires { request.creds(); }) {
      if (!request.has_creds()) *request.mutable_creds() = user;
    }
    (void)RpcThr::SendRequest(BindingTo(node), proc.program, proc.procedure, &request, &reply,
                              options);
  }

  int Mkdir(const std::string& node, const FidMsg& parent, const std::string& name);
  int Getattr(const std::string& node, const FidMsg& fid);

  // Cuts `bytes` into blocks, and compresses the whole ones that `type` can.
  static Transfer Prepare(const FidMsg& fid, uint64_t offset, std::string_view bytes,
                          FileCompressionType type = FCT_OFF);
  // To the master, unless a node is named.
  int Write(const Transfer& transfer, std::string node = {}, FSProg proc = FileWriteMCProc);

  // Sends a write by socket without waiting for its reply: `done` runs once with the call's error
  // (the reply's status is in `reply`). `transfer`, `buffer` and `reply` outlive the call.
  void SendWrite(Transfer& transfer, iovec& buffer, WriteFileResponse& reply, CallbackFunc* done,
                 void* arg, std::string node = {});

  // Both address one object. A read checks and expands its blocks; EBADMSG is a bad checksum.
  int Read(const std::string& node, ReadFileRequest request, std::string* bytes,
           FSProg proc = FileReadMCProc, ReadFileResponse* reply = nullptr);
  static ReadFileRequest ReadRequest(const FidMsg& fid, uint64_t offset, uint32_t count);

  // Sends data through a shared-memory segment from now on. Not for several threads.
  void UseSharedMemory();

  CredentialsMsg user;

 private:
  RpcBinding* BindingTo(const std::string& node);

  MiniCluster& cluster_;
  int segmentId_ = -1;
  char* segment_ = nullptr;
};

CredentialsMsg User(uint32_t uid, std::vector<uint32_t> gids = {100});

}  // namespace vekt::fs
