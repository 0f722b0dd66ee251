#include "objectstore/volume/volume_commands.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/volume/host_commands.h"
#include "objectstore/bucket/error_text.h"
#include "objectstore/metadata/metadata_requests.h"
#include "objectstore/volume/command_lines.h"
#include "proto/clustermetrics.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

using clustermetrics::ExecuteCommandResponse;

// What the volume commands wait after a volume is made, for its mount to be seen everywhere.
constexpr std::chrono::seconds kSettleTime{2};

int Settled() {
  SleepFor(kSettleTime);
  return 0;
}

}  // namespace

int VolumeCommands::volumeCreate(char* args, int argsLen, const char* volName, const char* volPath,
                                 char* errMsg) {
  const ExecuteCommandResponse created =
      commands_.executeCommand(clustermetrics::VOLUME_CREATE, args != nullptr ? args : "");
  if (created.status() != 0) {
    WriteErrorText(errMsg, "hoststats failed to create volume");
    VEKT_TRACE(Client, Err, "Volume create failed in hoststats %d", created.status());
    return created.status();
  }
  if (getExecCmdStatus(created) == ExecCmdStatus::Success) return Settled();

  // The output does not say; ZIVU knows whether the volume is there.
  zivu::VolumeLookupRequest request;
  request.set_volumename(volName != nullptr ? volName : "");
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  zivu::VolumeLookupResponse found;
  int err = SendMetadataRequest(core_.GetCidCache(), kVolumeLookupCall, request, &found);
  if (err == 0) err = found.status();
  if (err != 0) {
    ReportErrorText(errMsg, StringPrintf("Volume lookup failed in client %d", err));
    return err;
  }
  if (found.volinfo().volproperties().mounted()) return Settled();

  if (FillMountCommand(args, argsLen, volName, volPath) != 0) {
    ReportErrorText(errMsg, "Volume mount command is invalid");
    return EINVAL;
  }
  const ExecuteCommandResponse mounted =
      commands_.executeCommand(clustermetrics::VOLUME_MOUNT, args);
  if (mounted.status() != 0) {
    WriteErrorText(errMsg, "hoststats failed to mount volume");
    VEKT_TRACE(Client, Err, "hoststats failed to mount volume, err %d", mounted.status());
    return mounted.status();
  }
  if (getExecCmdStatus(mounted) == ExecCmdStatus::Success) return Settled();
  ReportErrorText(errMsg, "Volume mount failed in hoststats");
  return -1;
}

int VolumeCommands::removeVolume(const char* name, char* argBuf, int argBufLen, char* errString) {
  if (FillRemoveCommand(argBuf, argBufLen, name) != 0) {
    ReportErrorText(errString, "Volume remove command is invalid");
    return EINVAL;
  }
  const ExecuteCommandResponse removed =
      commands_.executeCommand(clustermetrics::VOLUME_REMOVE, argBuf);
  if (removed.status() != 0) {
    WriteErrorText(errString, "hoststats failed to remove volume");
    VEKT_TRACE(Client, Err, "hoststats failed to remove volume, err %d", removed.status());
    return removed.status();
  }
  const ExecCmdStatus verdict = getExecCmdStatus(removed);
  if (verdict == ExecCmdStatus::Success) return 0;
  ReportErrorText(errString, "Volume remove failed in hoststats");
  return static_cast<int>(verdict);
}

zivu::VolumeLookupResponse VolumeCommands::getVolumeProperties(const char* volumeName,
                                                               char* errMsg) {
  const char* name = volumeName != nullptr ? volumeName : "";
  zivu::VolumeLookupResponse reply;
  zivu::VolumeLookupRequest request;
  request.set_volumename(name);
  if (const int err = core_.AddCredentials(request.mutable_creds())) {
    ReportErrorText(errMsg,
                    StringPrintf("AddCredentials failed for volumeName %s, err %d", name, err));
    reply.set_status(err);
    return reply;
  }
  if (const int err =
          SendMetadataRequest(core_.GetCidCache(), kVolumeLookupCall, request, &reply)) {
    ReportErrorText(errMsg,
                    StringPrintf("VolumeLookupProc failed for volumeName %s, err %d", name, err));
    reply.set_status(err);
    return reply;
  }
  VEKT_TRACE(Client, Debug, "getVolumeProperties: volumeName=%s succeeded", name);
  return reply;
}

zivu::TierLookupResponse VolumeCommands::getTierProperties(uint32_t tierId, char* errMsg) {
  VEKT_TRACE(Client, Debug, "getTierProperties: Starting for tierId=%u", tierId);
  zivu::TierLookupResponse reply;
  zivu::TierLookupRequest request;
  request.set_tierid(static_cast<int32_t>(tierId));
  if (const int err = core_.AddCredentials(request.mutable_creds())) {
    ReportErrorText(errMsg,
                    StringPrintf("AddCredentials failed for tierId %u, err %d", tierId, err));
    reply.set_status(err);
    return reply;
  }
  VEKT_TRACE(Client, Debug, "getTierProperties: Sending TierLookupProc for tierId=%u", tierId);
  if (const int err = SendMetadataRequest(core_.GetCidCache(), kTierLookupCall, request, &reply)) {
    ReportErrorText(errMsg,
                    StringPrintf("TierLookupProc failed for tierId %u, err %d", tierId, err));
    reply.set_status(err);
    return reply;
  }
  VEKT_TRACE(Client, Debug, "getTierProperties: tierId=%u succeeded", tierId);
  return reply;
}

std::string VolumeCommands::getTierMetaMountPath(uint32_t tierId, char* errMsg) {
  const zivu::TierLookupResponse reply = getTierProperties(tierId, errMsg);
  if (reply.status() != 0) {
    ReportErrorText(errMsg, StringPrintf("TierLookupProc failed for tierId %u, err %d", tierId,
                                         reply.status()));
    return {};
  }
  if (!reply.tierproperties().metavolumepath().empty()) {
    const std::string& path = reply.tierproperties().metavolumepath();
    VEKT_TRACE(Client, Debug, "getTierMetaMountPath: tierId=%u, metaMountPath=%s", tierId, path);
    return path;
  }
  ReportErrorText(errMsg, StringPrintf("Tier %u has no metaVolumePath", tierId));
  return {};
}

}  // namespace vekt::fs
