#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/posix/memory_watch.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class ListInterfaceInfo;
namespace zivu {
class ClusterGroupListResponse;
}

// Who registers.
struct PosixClientKind {
  bool isNfsServer = false;  // An NFS gateway, else a FUSE daemon.
  std::string mountPath;
  int posixClientType = 0;     // 0, 1 or 2; only ZIVU interprets it.
  const char* home = nullptr;  // Holds the files hostname and hostid; null: the install directory.
};

// Registration and heartbeat of a FUSE daemon or NFS gateway, and the cluster's group. Thread-safe.
// Every request blocks, on a hard mount until ZIVU answers.
class VEKT_EXPORT PosixClient : public MemoryWatch {
 public:
  PosixClient(ClientCore& core, const char* buildVersion);
  ~PosixClient();

  // The start-up step: sets the memory thresholds, and the key with which local services are
  // called.
  [[nodiscard]] int StartPosixClient();

  // `*fsId` is the id to register under; 0 derives one from the host and the mount path. Sets
  // `*shutdown` to 1 after a failure that the caller cannot get past. Exits the process, with
  // status 1, on a host that has no address.
  [[nodiscard]] int RegisterPosixClient(const PosixClientKind& kind, uint64_t* fsId, int* shutdown);

  // Sets `*reRegister`, if given, to 1 when the caller must register again, and
  // `*heartbeatInterval` to the milliseconds until the next heartbeat when ZIVU names them.
  [[nodiscard]] int PosixClientHeartbeat(uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                                         uint32_t* heartbeatInterval);

  // Appends the host's devices.
  void GetInterfaces(ListInterfaceInfo* list);

  // Asks for the cluster's group and rewrites the global files. A failure is the reply's status.
  zivu::ClusterGroupListResponse GetCGInfoAndUpdateGlobalConf();

  // Loads the ticket with which local services are called. Nothing to do on a plain cluster.
  [[nodiscard]] int GenerateNfsMonTicket();

 private:
  struct Membership;

  void SetUserKeyAsFsrvUtilKey();
  void StartReferrals(uint64_t fsId);
  bool DevicesChanged();

  ClientCore& core_;
  const char* const buildVersion_;

  std::mutex exchangeMutex_;  // Held through a registration or heartbeat; guards `membership_`.
  const std::unique_ptr<Membership> membership_;

  std::mutex nameMutex_;  // Writers of these two hold both locks, readers either.
  uint64_t fsId_ = 0;
  std::string hname_;
};

}  // namespace vekt::fs
