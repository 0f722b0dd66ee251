#include "cluster/zivu/zivu_client.h"

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "cluster/settings/settings.h"
#include "proto/zivu.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using Step = ZivuRetry::Step;

constexpr int kZivuBindingFlags = 43;

}  // namespace

bool ZivuClient::OnlyTheMasterServes(uint16_t procedure) {
  constexpr uint16_t kProcedures[] = {
      zivu::ContainerAssignProc,    zivu::ContainerOnFileServerFailProc,
      zivu::VolumeLookupProc,       zivu::SnapshotRemoveProc,
      zivu::FileServerRegisterProc, zivu::FileServerHeartbeatProc,
      zivu::ClusterInfoProc,        zivu::ZIVUConfigProc,
      zivu::ClusterGroupListProc};
  return std::ranges::find(kProcedures, procedure) != std::end(kProcedures);
}

namespace {

void TracePause(const char* name, const Step& step, int numTries, bool hardMount) {
  if (step.fastPause) {
    VEKT_TRACE(Cidcache, Info, "FastBackoff in function %s at %d numTries %d hardMount %d", name,
               __LINE__, numTries, hardMount);
  } else {
    VEKT_TRACE(Cidcache, Info, "Backoff in function %s at %d numTries %d hardMount %d", name,
               __LINE__, numTries, hardMount);
  }
}

}  // namespace

void ZivuClient::SwitchToHardMount() {
  if (!g_settings.disableHardMount) setHardMount(true);
}

bool ZivuClient::IsRetriableError(int err) { return err != 0 && err != ENOSYS; }

bool ZivuClient::Pause(std::chrono::milliseconds duration) const {
  return client_.threads().SleepUnlessClosing(duration);
}

RpcBinding* ZivuClient::BindingTo(std::span<const IpAddr> ips, int port) const {
  RpcBindingRequest request;
  for (const IpAddr& ip : ips) ip.toIPAddress(request.add_ip());
  request.set_port(port);
  request.set_clustername(client_.clusterName());
  request.set_flags(kZivuBindingFlags);
  request.set_keytype(client_.keyForZivu());
  return RpcBinding::GetBindingTo(&request);
}

RpcBinding* ZivuClient::GetZivuBinding(bool needsMaster) {
  RpcBinding* binding = table_.Current(needsMaster);
  if (client_.IsKvStoreClient() || !keeper_.RereadIfEdited(binding == nullptr)) return binding;
  return table_.Current(needsMaster);
}

bool ZivuClient::GetZivuBindingAtOnce(bool needsMaster, RpcBinding** binding) {
  *binding = table_.Current(needsMaster);
  return client_.IsKvStoreClient() || !keeper_.MayReread(*binding == nullptr);
}

bool ZivuClient::MoveToNextZivu(const RpcBinding* failed, int* numTries, bool moveMaster,
                                bool doInvalidateCurrentZivu) {
  if (client_.IsKvStoreClient()) return true;
  if (table_.MoveOn(failed, numTries, moveMaster, doInvalidateCurrentZivu)) return false;

  VEKT_TRACE(Cidcache, Debug, "No valid zivu binding is found");
  if (keeper_.RereadIfEditedOrOld()) {
    *numTries = std::min(*numTries, static_cast<int>(table_.size()));
    return false;
  }
  const std::vector<ZivuSlot> slots = table_.Snapshot().slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    VEKT_TRACE(Cidcache, Err, "%s at ZIVU index: %d InvalTime: %llu", PeerText(slots[i].binding), i,
               slots[i].zivuInvalidTime);
  }
  VEKT_TRACE(Cidcache, Err, "MoveToNextZivu: No valid ZIVU entries, sleep 5 seconds");
  keeper_.UpdateZivuInfo();
  Pause(5s);
  return true;
}

int ZivuClient::SendOn(RpcBinding* binding, uint16_t program, uint16_t procedure,
                       const Message& request, Message* reply) {
  reply->Clear();
  const bool profile = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = profile ? MonotonicMillis() : 0;
  const int err = RpcThr::SendRequest(binding, program, procedure, &request, reply);
  if (profile) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: ZivuRpcDone: server %s took %ld msec for ProgId: %u ProcId: %u error %d ",
               PeerText(binding), MonotonicMillis() - start, program, procedure, err);
  }
  return err;
}

int ZivuClient::SendReqToZIVU(uint16_t program, uint16_t procedure, const Message& request,
                              Message* reply, bool needsMaster, RpcBinding** curZivuBinding) {
  RpcBinding* binding = *curZivuBinding = GetZivuBinding(needsMaster);
  if (binding == nullptr) {
    reply->Clear();
    return EPIPE;
  }
  VEKT_TRACE(Cidcache, Debug, "Sending RPC to ZIVU: %s", PeerText(binding));
  const int err = SendOn(binding, program, procedure, request, reply);
  if (err != 0) {
    VEKT_TRACE_AT(Module::Cidcache, err == ENOSYS ? TraceLevel::Debug : TraceLevel::Err,
                  "Send to ZIVU: %s received error %s(%lld)", PeerText(binding), STRERROR(err),
                  err);
  }
  return err;
}

ZivuOutcome ZivuClient::Run(const ZivuRetryRules& rules, uint16_t program, uint16_t procedure,
                            const Message& request, Message* reply, const StatusReader& getStatus,
                            const TryObserver& observe) {
  ZivuRetry retry(rules);
  while (true) {
    ZivuTry attempt{.numTries = retry.numTries()};
    attempt.err =
        SendReqToZIVU(program, procedure, request, reply, retry.needsMaster(), &attempt.binding);
    if (attempt.err == 0) {
      attempt.status = getStatus();
      Answered(attempt.binding);
    }
    if (attempt.status == ESRCH) SwitchToHardMount();
    attempt.hardMount = isHardMount();
    if (observe) observe(attempt);

    Step step = retry.AfterTry(attempt, attempt.hardMount);
    if (step.kind == Step::Kind::kMove) {
      const bool outOfNodes = MoveToNextZivu(attempt.binding, &retry.numTries(),
                                             step.move.moveMaster, step.move.invalidate);
      step = retry.AfterMove(attempt, outOfNodes, isHardMount());
    }
    if (step.pauseSecs > 0) {
      TracePause(rules.name, step, retry.numTries(), isHardMount());
      Pause(std::chrono::seconds(step.pauseSecs));
    }
    if (step.kind != Step::Kind::kRetry) return {step.error, attempt};
    if (client_.closeInProgress()) return {ECANCELED, attempt};
  }
}

int ZivuClient::SendReqToZIVUWithErrorHandling(uint16_t program, uint16_t procedure,
                                               const Message& request, Message* reply,
                                               bool needsMaster, const StatusReader& getStatus,
                                               RpcBinding** curZivuBinding) {
  const ZivuRetryRules rules{.name = "SendReqToZIVUWithErrorHandling",
                             .needsMaster = needsMaster,
                             .giveUpAfterRpcError = EAGAIN,
                             .giveUpAfterBusy = EAGAIN,
                             .softMountLimitsBusy = true,
                             .waitsOutEagainAndEnoent = true};
  const auto observe = [&](const ZivuTry& t) {
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "ContainerLookup RPC failed since there is %s to reach ZIVU. Use vektlogin to "
                 "obtain a ticket and retry",
                 t.ticketProblem());
    } else if (t.err != 0 || t.status == EAGAIN || t.status == ENOENT) {
      VEKT_TRACE(Cidcache, Err, "RPC proc %d to ZIVU failed with error %d(%s), zivu %s", procedure,
                 t.cause(), STRERROR(t.cause()), t.peer());
    }
  };
  const ZivuOutcome outcome = Run(rules, program, procedure, request, reply, getStatus, observe);
  if (curZivuBinding != nullptr) *curZivuBinding = outcome.last.binding;
  return outcome.err;
}

int ZivuClient::MakeZIVURpcCall(uint16_t procedure, const Message& request, Message* reply,
                                const StatusReader& getStatus) {
  const ZivuRetryRules rules{.name = "MakeZIVURpcCall",
                             .needsMaster = OnlyTheMasterServes(procedure),
                             .softMountTriesOnce = true,
                             .stopOnEnosys = true,
                             .busyPause = ZivuRetryRules::BusyPause::kCapped};
  const auto observe = [&](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug, "RPC to ZIVU %s, PROC Id: %lld, return: %lld resp status: %lld",
               t.peer(), procedure, t.err, t.status);
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "RPC(%lld) failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
                 "ticket and retry",
                 procedure, t.ticketProblem());
    } else if (t.err == ENOSYS) {
      VEKT_TRACE(Cidcache, Debug, "For ZIVU %s, RPC(%lld) not supported", t.peer(), procedure);
    } else if (t.err != 0) {
      VEKT_TRACE(Cidcache, Err, "Send to ZIVU %s failed with RPC error %s(%lld) RPC Id: %lld",
                 t.peer(), STRERROR(t.err), t.err, procedure);
    } else if (t.status != 0 && t.status != ESRCH && t.status != EROFS) {
      VEKT_TRACE(Cidcache, Err, "ZIVU RPC failed to zivu %s returned error %s(%lld), RPC Id: %lld",
                 t.peer(), STRERROR(t.status), t.status, procedure);
    }
  };
  return Run(rules, ProgramId::ZIVUServer, procedure, request, reply, getStatus, observe).result();
}

int ZivuClient::FERRYGwSendReqToZIVU(uint16_t procedure, const Message& request, Message* reply,
                                     bool needsMaster, const StatusReader& getStatus) {
  const ZivuRetryRules rules{.name = "FERRYGwSendReqToZIVU",
                             .needsMaster = needsMaster,
                             .giveUpAfterRpcError = EAGAIN,
                             .giveUpAfterBusy = EAGAIN,
                             .stopOnEnosys = true,
                             .busyCounts = ZivuRetryRules::BusyCounts::kAlways,
                             .softMountLimitsBusy = true};
  const auto observe = [&](const ZivuTry& t) {
    VEKT_TRACE(Cidcache, Debug, "SendReqToZIVU to ZIVU: %s proc %u, status %lldhardMount_: %d",
               t.peer(), procedure, t.err, t.hardMount);
    if (t.ticketProblem()) {
      VEKT_TRACE(Cidcache, Err,
                 "RPC to ZIVU failed since there is %s to reach ZIVU. Use vektlogin to obtain a "
                 "ticket and retry",
                 t.ticketProblem());
    } else if (t.err != 0) {
      VEKT_TRACE(Cidcache, Err, "RPC to ZIVU %s, error %s(%lld)", t.peer(), STRERROR(t.err), t.err);
    } else if (t.status != 0 && t.numTries <= static_cast<int>(table_.size())) {
      VEKT_TRACE(Cidcache, Err, "RPC to ZIVU %s, proc %u returned status %lld", t.peer(), procedure,
                 t.status);
    }
  };
  return Run(rules, ProgramId::ZIVUServer, procedure, request, reply, getStatus, observe).result();
}

}  // namespace vekt::fs
