// The host-statistics service's volume commands, which the object store sends to make, mount and
// remove the volumes of its accounts and buckets. A command that the tool would refuse is answered
// "ERROR" with the reason, and changes nothing; one that the store refuses is refused whole.
#include "minicluster/model/catalog.h"
#include "minicluster/model/tree.h"
#include "minicluster/model/volume_commands.h"
#include "minicluster/model/volumes.h"
#include "minicluster/services/services.h"
#include "proto/clustermetrics.pb.h"

namespace vekt::fs::minicluster {
namespace {

using clustermetrics::ExecuteCommandRequest;
using clustermetrics::ExecuteCommandResponse;

void CreateVolumeAt(Txn& txn, const VolumeOptions& options) {
  VolumeRecord volume = CreateVolume(txn, options.at("-name"));
  auto [directory, name] = PlaceOf(txn, options.at("-path"), true);
  MountVolume(txn, Superuser(), directory, name, volume.name(), {});
  if (options.contains("-inlineec") && options.at("-inlineec") == "true") {
    volume = LoadVolume(txn, volume.name());
    volume.mutable_tier()->set_tierid(kInlineEcTierId);
    volume.mutable_tier()->set_metavolumepath(kInlineEcTierMetaPath);
    Save(txn, volume);
  }
}

void RunVolumeCommand(Call& call, const ExecuteCommandRequest& request,
                      ExecuteCommandResponse& reply) {
  reply.set_status(0);
  std::string reason;
  const auto options = ParseVolumeCommand(request.commandid(), request.args(), &reason);
  std::string outcome = "OK";
  if (!options) {
    outcome = "ERROR";
    reply.add_stdoutlines(reason);
  } else if (request.commandid() == clustermetrics::VOLUME_CREATE) {
    CreateVolumeAt(call.txn, *options);
  } else if (request.commandid() == clustermetrics::VOLUME_MOUNT) {
    // Volumes are mounted as they are made: the mount only finds the path.
    (void)Resolve(call.txn, ClusterRoot(call.txn), options->at("-path"));
  } else if (request.commandid() == clustermetrics::VOLUME_REMOVE) {
    RemoveVolume(call.txn, LoadVolume(call.txn, options->at("-name")));
  } else {
    outcome = "ERROR";
    reply.add_stdoutlines("not a volume command");
  }
  reply.add_stdoutlines("{");
  reply.add_stdoutlines(VolumeCommandStatusLine(outcome));
}

}  // namespace

void AddHostStatsProcedures(Program& program) {
  program.Add(clustermetrics::ExecuteCommandProc, Access::kUpdate, RunVolumeCommand);
}

}  // namespace vekt::fs::minicluster
