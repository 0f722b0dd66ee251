#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "cluster/zivu/zivu_list_keeper.h"
#include "cluster/zivu/zivu_retry.h"
#include "cluster/zivu/zivu_table.h"
#include "rpc/frame/program_ids.h"

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class ClientCore;

// How a request ended.
struct ZivuOutcome {
  int err = 0;   // An RPC error, or the reason for giving up; 0 when a final reply arrived.
  ZivuTry last;  // Its status is that reply's.

  int result() const { return err != 0 ? err : last.status; }
};

// Sends requests to the programs that a cluster's ZIVU nodes host, and fails over between the
// nodes. Thread-safe. Every request blocks, on a hard mount until some node answers or the client
// closes (ECANCELED).
class ZivuClient {
 public:
  using Message = google::protobuf::MessageLite;
  using StatusReader = std::function<int()>;
  using TryObserver = std::function<void(const ZivuTry&)>;

  explicit ZivuClient(ClientCore& client) : client_(client), keeper_(*this, table_) {}

  ClientCore& client() const { return client_; }
  ZivuListKeeper& zivuList() { return keeper_; }
  const ZivuTable& zivuTable() const { return table_; }

  bool isHardMount() const { return hardMount_.load(std::memory_order_relaxed); }
  void setHardMount(bool hard) { hardMount_.store(hard, std::memory_order_relaxed); }

  // What ESRCH from ZIVU does: a cluster that is only starting up is worth waiting for.
  void SwitchToHardMount();

  // The process's binding to one port of a ZIVU node.
  RpcBinding* BindingTo(std::span<const IpAddr> ips, int port) const;

  // The binding that a request should try now; null if no node is known. May reread the cluster
  // list, and then blocks on the file and on requests to the nodes that it adds.
  RpcBinding* GetZivuBinding(bool needsMaster);
  // The same if no reread is due, which it tells without blocking; else false, and only
  // GetZivuBinding answers.
  bool GetZivuBindingAtOnce(bool needsMaster, RpcBinding** binding);

  // Counts a try and leaves the node behind `failed`. False: retry on the binding that is current
  // now. True: no usable node is left, and five seconds have been waited.
  bool MoveToNextZivu(const RpcBinding* failed, int* numTries, bool moveMaster,
                      bool doInvalidateCurrentZivu = true);

  // A reply came through `binding`: its node is no longer passed over.
  void Answered(const RpcBinding* binding) { table_.Answered(binding); }

  // One try on one binding, or on the current one (EPIPE without any). Both clear `reply` first.
  [[nodiscard]] static int SendOn(RpcBinding* binding, uint16_t program, uint16_t procedure,
                                  const Message& request, Message* reply);
  [[nodiscard]] int SendReqToZIVU(uint16_t program, uint16_t procedure, const Message& request,
                                  Message* reply, bool needsMaster, RpcBinding** curZivuBinding);

  // The retry loop. `observe` sees every try, to write the request's own traces.
  ZivuOutcome Run(const ZivuRetryRules& rules, uint16_t program, uint16_t procedure,
                  const Message& request, Message* reply, const StatusReader& getStatus,
                  const TryObserver& observe);

  template <typename Reply>
  ZivuOutcome Run(const ZivuRetryRules& rules, uint16_t procedure, const Message& request,
                  Reply* reply, const TryObserver& observe) {
    return Run(
        rules, ProgramId::ZIVUServer, procedure, request, reply,
        [reply] { return reply->status(); }, observe);
  }

  // The loop with the rules that most requests want. Returns 0 once a reply has a final status,
  // which the caller then reads. EAGAIN and ENOENT are not final on either kind of mount: a caller
  // that expects them has `getStatus` report them as 0.
  [[nodiscard]] int SendReqToZIVUWithErrorHandling(uint16_t program, uint16_t procedure,
                                                   const Message& request, Message* reply,
                                                   bool needsMaster, const StatusReader& getStatus,
                                                   RpcBinding** curZivuBinding = nullptr);

  // The loop for a procedure of ZIVU itself, tried once on a soft mount. Returns 0, the error or
  // the reply's status.
  template <typename Reply>
  [[nodiscard]] int MakeZIVURpcCall(uint16_t procedure, const Message& request, Reply* reply) {
    return MakeZIVURpcCall(procedure, request, reply, [reply] { return reply->status(); });
  }

  // The loop for the requests of tiering and container listing. Returns 0, the error or the reply's
  // status.
  template <typename Reply>
  [[nodiscard]] int FERRYGwSendReqToZIVU(uint16_t procedure, const Message& request, Reply* reply,
                                         bool needsMaster) {
    return FERRYGwSendReqToZIVU(procedure, request, reply, needsMaster,
                                [reply] { return reply->status(); });
  }

  // Whether a procedure of ZIVU itself must go to the master.
  static bool OnlyTheMasterServes(uint16_t procedure);

  // Whether a try that failed with `err` is worth repeating.
  static bool IsRetriableError(int err);

  // Sleeps between tries; false if the client is closing.
  bool Pause(std::chrono::milliseconds duration) const;

 private:
  int MakeZIVURpcCall(uint16_t procedure, const Message& request, Message* reply,
                      const StatusReader& getStatus);
  int FERRYGwSendReqToZIVU(uint16_t procedure, const Message& request, Message* reply,
                           bool needsMaster, const StatusReader& getStatus);

  ClientCore& client_;
  std::atomic<bool> hardMount_ = false;
  ZivuTable table_;
  ZivuListKeeper keeper_;
};

}  // namespace vekt::fs
