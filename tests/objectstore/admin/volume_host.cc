/*
 * Plays the hoststats service for a mini cluster by answering its command calls. Each request is
 * recorded, then either refused, answered from a script, or parsed and carried out on the
 * cluster's volumes. Tests set up refusals and scripts before the call they should affect, and
 * read the recorded commands afterwards. The record, the scripts and the refusal are shared
 * between tests and the handler under one mutex.
 */
#include "volume_host.h"

#include "cluster/zivu/hoststats_binding.h"
#include "minicluster/model/volume_commands.h"
#include "proto/common.pb.h"

namespace vekt::fs {

namespace {

using clustermetrics::CommandId;
using clustermetrics::ExecuteCommandRequest;
using clustermetrics::ExecuteCommandResponse;
using minicluster::ParseVolumeCommand;
using minicluster::VolumeCommandStatusLine;

}  // namespace

VolumeHost::VolumeHost(MiniCluster& cluster) : cluster_(cluster) {
  cluster.StartPeer("hoststats", {HoststatsProgramId}, kHoststatsPort, /*atClusterAddress=*/true);
  Serve();
}

void VolumeHost::Serve() {
  // The handler keeps a bare pointer to this object, so the object must outlive any call that the
  // cluster can still deliver.
  cluster_.On({HoststatsProgramId, clustermetrics::ExecuteCommandProc})
      .Answer<ExecuteCommandRequest, ExecuteCommandResponse>(
          [this](const ExecuteCommandRequest& request, ExecuteCommandResponse& reply) {
            reply = Run(request);
          });
}

// Answers queue up per command id and each request uses up one, oldest first. A nonzero service
// status ends the call before the command is carried out.
void VolumeHost::Script(CommandId id, std::string statusLine, int serviceStatus) {
  std::lock_guard lock(mutex_);
  scripts_[id].push_back({std::move(statusLine), serviceStatus});
}

// Unlike a script, a refusal covers all commands and lasts until it is set back to 0.
void VolumeHost::Refuse(int serviceStatus) {
  std::lock_guard lock(mutex_);
  refusal_ = serviceStatus;
}

std::vector<VolumeHost::Command> VolumeHost::Commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Commands() takes the lock and returns a copy, so the loop runs without holding it.
std::vector<std::string> VolumeHost::Args(CommandId id) {
  std::vector<std::string> args;
  for (const Command& command : Commands()) {
    if (command.id == id) args.push_back(command.args);
  }
  return args;
}

ExecuteCommandResponse VolumeHost::Run(const ExecuteCommandRequest& request) {
  std::optional<Scripted> scripted;
  {
    std::lock_guard lock(mutex_);
    // Recorded ahead of the refusal check, so refused commands are counted as well. A refusal also
    // leaves the queued scripts untouched.
    commands_.push_back({request.commandid(), request.args()});
    if (refusal_ != 0) {
      ExecuteCommandResponse refused;
      refused.set_status(refusal_);
      return refused;
    }
    // The scripted answer is copied out and removed under the lock, which is released before any
    // work on the cluster.
    auto& queue = scripts_[request.commandid()];
    if (!queue.empty()) {
      scripted = queue.front();
      queue.erase(queue.begin());
    }
  }
  ExecuteCommandResponse reply;
  if (scripted && scripted->serviceStatus != 0) {
    reply.set_status(scripted->serviceStatus);
    return reply;
  }
  // Status 0 says only that the service ran; whether the command succeeded is told by the status
  // line in its output.
  reply.set_status(0);
  std::string reason;
  const auto options = ParseVolumeCommand(request.commandid(), request.args(), &reason);
  std::string outcome = "OK";
  if (scripted && scripted->statusLine == "ERROR") {
    // Refused: nothing is done.
  } else if (!options) {
    outcome = "ERROR";
    reply.add_stdoutlines(reason);
  } else {
    const std::string& name = options->at("-name");
    try {
      switch (request.commandid()) {
        case clustermetrics::VOLUME_CREATE:
          cluster_.CreateVolume(name, options->at("-path"));
          // The option may be absent, as in "-name a -path /a -json", and at() would then throw
          // and turn a made volume into an ERROR.
          if (options->contains("-inlineec") && options->at("-inlineec") == "true") {
            minicluster::VolumeTierRecord tier;
            tier.set_tierid(minicluster::kInlineEcTierId);
            tier.set_metavolumepath(minicluster::kInlineEcTierMetaPath);
            cluster_.SetVolumeTier(name, tier);
          }
          break;
        case clustermetrics::VOLUME_MOUNT:
          cluster_.Stat(options->at("-path"));  // Volumes are mounted as they are made.
          break;
        case clustermetrics::VOLUME_REMOVE:
          cluster_.RemoveVolume(name);
          break;
        default:
          outcome = "ERROR";
      }
    } catch (const std::exception& failure) {
      // An exception from the cluster becomes an ordinary ERROR output, with its text on a line
      // ahead of the status.
      outcome = "ERROR";
      reply.add_stdoutlines(failure.what());
    }
  }
  reply.add_stdoutlines("{");
  reply.add_stdoutlines(VolumeCommandStatusLine(outcome));
  // The script replaces the output after the work is done, so a create scripted as PARTIAL still
  // makes the volume. An empty status line leaves no output at all.
  if (scripted) {
    reply.clear_stdoutlines();
    if (!scripted->statusLine.empty())
      reply.add_stdoutlines(VolumeCommandStatusLine(scripted->statusLine));
  }
  return reply;
}

}  // namespace vekt::fs
