// What every area of the client builds on: which cluster, for whom, and how to call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cluster/call/call_loop.h"
#include "cluster/client_options.h"
#include "cluster/client_threads.h"
#include "cluster/identity/client_identity.h"
#include "cluster/settings/init_params.h"
#include "cluster/settings/settings.h"
#include "vekt/export.h"

namespace vekt::fs {

class CidCache;
class TicketKeeper;
enum IPType : int;
enum ServerKeyType : int;

// The first base of VekClient; code below client/ takes this, or a facet. Thread-safe.
class VEKT_EXPORT ClientCore : public ClientIdentity {
 public:
  // Reads the ticket on a secure cluster, but sends nothing and starts no thread.
  explicit ClientCore(const ClientOptions& options);
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore();

  // The start-up step that sets the container cache up and finds the root container.
  [[nodiscard]] int ConnectToCluster(const ClientOptions& options);

  CallLoop& calls() { return calls_; }
  ServerFeatures& features() { return calls_.features(); }
  CidCache& GetCidCache() { return *cidCache_; }
  TicketKeeper& tickets() { return *tickets_; }
  ClientThreads& threads() { return threads_; }
  bool closeInProgress() const { return threads_.closeInProgress(); }

  // The cluster.

  const std::string& clusterName() const { return clusterName_; }
  const std::string& clusterPath() const { return clusterPath_; }  // "/vekt/" and the name.
  const std::string& clusterPathSlash() const { return clusterPathSlash_; }
  uint64_t clusterId() const { return clusterId_; }
  // Empty for a client that was started from a root container.
  const std::string& rootVolumeName() const { return rootVolumeName_; }
  uint32_t rootCid() const { return rootCid_; }
  // CoarseMonotonicSeconds.
  uint32_t rootCidLastRefreshed() const { return rootCidLastRefreshed_; }
  void SetRootCid(uint32_t cid);

  bool dataSecurityOn() const { return securityEnabled(); }
  ServerKeyType keyForZivu() const { return keyForZivu_; }

  // Which of the servers' addresses this client uses: bit 0 the internal, bit 1 the external ones.
  int ipClass() const { return ipClass_; }
  void SetIpClass(int ipClass) { ipClass_ = ipClass; }
  IPType getIPType() const;

  // What kind of client this is.

  // The parameters that it was made with, or the defaults.
  const VekClientInitParams& params() const { return params_; }
  bool dontCache() const { return dontCache_; }
  bool disableDirentCache() const { return disableDirentCache_; }
  // For good: a client whose caller keeps its own name cache (the daemon of a mount).
  void DisableDirentCache() { disableDirentCache_ = true; }
  bool IsKvStoreClient() const { return isKvStoreClient_; }
  bool isHostStatsLocal() const { return isHostStatsLocal_; }
  void* authority() const { return authority_; }
  // Set by the entry surface that it serves.
  bool isFuseClient() const { return isFuseClient_; }
  void SetFuseClient(bool on) { isFuseClient_ = on; }
  void SetHostStats(bool on) { isHostStats_ = on; }

 private:
  const std::string clusterName_;
  const std::string clusterPath_;
  const std::string clusterPathSlash_;
  const uint64_t clusterId_;
  const std::string rootVolumeName_;
  const VekClientInitParams params_;
  const ServerKeyType keyForZivu_;
  const bool dontCache_;
  Setting<bool> disableDirentCache_;
  const bool isKvStoreClient_;
  const bool isHostStatsLocal_;
  void* const authority_;

  Setting<uint32_t> rootCid_ = 0;
  Setting<uint32_t> rootCidLastRefreshed_ = 0;
  Setting<int> ipClass_ = 1;
  Setting<bool> isFuseClient_ = false;
  Setting<bool> isHostStats_ = false;

  const std::unique_ptr<CidCache> cidCache_;
  const std::unique_ptr<TicketKeeper> tickets_;
  CallLoop calls_;
  ClientThreads threads_;  // Last, so that they end before anything they use.
};

}  // namespace vekt::fs
