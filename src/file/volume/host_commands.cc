#include "file/volume/host_commands.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/zivu/hoststats_binding.h"
#include "proto/clustermetrics.pb.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {
namespace {

using clustermetrics::ExecuteCommandRequest;
using clustermetrics::ExecuteCommandResponse;

constexpr int kNotRun = -1;

bool RunsAt(RpcBinding* binding, const ExecuteCommandRequest& request,
            ExecuteCommandResponse* reply) {
  if (binding == nullptr) return false;
  ExecuteCommandResponse answer;
  const int err = RpcThr::SendRequest(binding, HoststatsProgramId,
                                      clustermetrics::ExecuteCommandProc, &request, &answer);
  if (err != 0) return false;  // An earlier refusal still says why.
  reply->Swap(&answer);
  return reply->status() == 0;
}

}  // namespace

HostCommands::HostCommands(ClientCore& core) : core_(core) {
  core.GetCidCache().zivuList().SetObserver(
      [this](const ZivuList& zivu) { updateZivuHoststatsInfo(zivu); });
}

void HostCommands::updateZivuHoststatsInfo(const ZivuList& zivu) {
  std::lock_guard lock(hoststatsMtx_);
  nodes_.clear();
  for (const ZivuEndpoint& node : zivu.host) nodes_.push_back(node.ips);
}

HostCommands::Turn HostCommands::TurnOf(size_t index) {
  std::lock_guard lock(hoststatsMtx_);
  if (nodes_.empty()) return {};
  index %= nodes_.size();
  return {HoststatsBindingTo(core_.clusterName(), nodes_[index]), index, nodes_.size()};
}

ExecuteCommandResponse HostCommands::executeCommand(clustermetrics::CommandId cmd,
                                                    std::string_view args) {
  ExecuteCommandRequest request;
  ExecuteCommandResponse reply;
  request.set_commandid(cmd);
  request.mutable_args()->assign(args);
  if (core_.AddCredentials(request.mutable_creds()) != 0) {
    reply.set_status(kNotRun);
    return reply;
  }
  if (core_.isHostStatsLocal() &&
      RunsAt(LocalHoststatsBinding(core_.clusterName()), request, &reply)) {
    return reply;
  }

  // The first node gets a second chance after all the others.
  Turn turn = TurnOf(hoststatsIdx_);
  size_t failures = 0;
  while (!RunsAt(turn.binding, request, &reply)) {
    turn = TurnOf(turn.index + 1);
    if (++failures > turn.numNodes) {
      reply.set_status(kNotRun);
      return reply;
    }
  }
  VEKT_TRACE(Client, Debug, "cmd: %d is scheduled in %s hoststats with args: %s",
             static_cast<int>(cmd), turn.binding->GetPeerSockAddr(), args);
  if (failures > 0) hoststatsIdx_ = turn.index;
  return reply;
}

}  // namespace vekt::fs
