// Making, mounting and removing the volumes of buckets and accounts through the host-statistics
// service, and what ZIVU says of a volume or a tier.
#pragma once

#include <cstdint>
#include <string>

#include "proto/zivu.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class HostCommands;

// Thread-safe; every call blocks on its requests. Error buffers take at least
// kObjectStoreErrorLen bytes and always come back terminated; a caller's command buffer must not
// be shared with another call at the same time.
class VEKT_EXPORT VolumeCommands {
 public:
  VolumeCommands(ClientCore& core, HostCommands& commands) : core_(core), commands_(commands) {}

  // Runs the create command line in `args` for `volName`. 0 once the volume exists and is mounted
  // at `volPath`: as the output says, or as ZIVU says after output that is not OK, mounting it
  // then if need be (with the mount line written over `args`). Every success ends with a wait of
  // two seconds. Else the service's status, ZIVU's error, or -1 for a mount that failed, with a
  // reason in `errMsg`.
  [[nodiscard]] int volumeCreate(char* args, int argsLen, const char* volName, const char* volPath,
                                 char* errMsg);

  // Removes the volume `name` by force, the command line written into `argBuf`. 0 when the output
  // says OK; else the service's status or the verdict (-1, -2, -3), with a reason in `errString`;
  // EINVAL when the name is no single argument or the line does not fit.
  [[nodiscard]] int removeVolume(const char* name, char* argBuf, int argBufLen, char* errString);

  // ZIVU's record of a volume or a tier. `status` is 0, ZIVU's status (ENOENT for one it does not
  // know) or the local failure, which is also described in `errMsg`.
  zivu::VolumeLookupResponse getVolumeProperties(const char* volumeName, char* errMsg);
  zivu::TierLookupResponse getTierProperties(uint32_t tierId, char* errMsg);

  // Where the tier keeps its volumes' tables; empty, with the reason in `errMsg`, when it cannot be
  // told.
  std::string getTierMetaMountPath(uint32_t tierId, char* errMsg);

 private:
  ClientCore& core_;
  HostCommands& commands_;
};

}  // namespace vekt::fs
