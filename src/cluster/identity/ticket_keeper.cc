#include "cluster/identity/ticket_keeper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/cpu_queue.h"
#include "base/files.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/identity/cluster_login.h"
#include "dispatch/dispatch.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/secure/ticket_refresh.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

Security& SecurityCore() { return *Security::GetSecurityInstance(); }

// 0 or an errno.
int Accessible(const std::string& path, int mode) {
  return access(path.c_str(), mode) == 0 ? 0 : errno;
}

// The global namespace's version of a configuration file outranks the installed one.
std::string GlobalOrDefault(const char* global, const char* installed) {
  if (std::string path = VektHomePath(global); Accessible(path, R_OK) == 0) return path;
  std::string path = VektHomePath(installed);
  VEKT_TRACE(Client, Debug, "using default %s", path);
  return path;
}

}  // namespace

TicketKeeper::TicketKeeper(ClientCore& core) : core_(core) {
  if (!core_.securityEnabled()) return;
  ticketPath_ = SecurityCore().UserTicketFile();
  const char* fromEnvironment = getenv("VEKT_JWT_TOKEN_LOCATION");
  const std::string token = fromEnvironment ? fromEnvironment : core_.params().ssoTokenPath;
  tokenNamed_ = !token.empty();
  if (Accessible(token, R_OK) == 0) tokenPath_ = token;
  UpdateCredentials();  // Without a ticket the process's own identity stays.
  credentialsTime_ = SecurityCore().LoadedTicketTime();
}

TicketKeeper::~TicketKeeper() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return refreshesOutstanding_ == 0; });
}

bool TicketKeeper::ShouldHonourToken() const {
  return !core_.IsKvStoreClient() && !g_settings.isNfs4Client;
}

int TicketKeeper::FetchTicket(TicketAndKey* ticket) const {
  return SecurityCore().GetTicketAndKeyForCluster(core_.keyForZivu(), core_.clusterName().c_str(),
                                                  ticket);
}

int TicketKeeper::UpdateCredentials() {
  TicketAndKey ticket;
  if (const int err = FetchTicket(&ticket)) {
    VEKT_TRACE(Client, Err, "Failed to get ticket Info error %d", err);
    return err;
  }
  core_.AdoptTicket(ticket, /*alwaysImpersonate=*/core_.keyForZivu() == ZivuKey);
  return 0;
}

bool TicketKeeper::HasValidUserTicket() const {
  TicketAndKey ticket;
  const int err = FetchTicket(&ticket);
  if (err == 0 && Security::IsTicketAndKeyUsable(&ticket)) return true;
  VEKT_TRACE(Client, Err, "cluster %s has invalid ticket %s err %d", core_.clusterName(),
             ticketPath_, err);
  return false;
}

int TicketKeeper::CheckAndGetTicket() {
  if (!tokenNamed_ || !ShouldHonourToken()) return 0;
  const int unreadable = Accessible(ticketPath_, R_OK);
  if (unreadable == 0 && HasValidUserTicket()) return 0;
  if (unreadable != 0 && unreadable != ENOENT) {
    VEKT_TRACE(Client, Err, "%s is not a valid TicketPath for cluster %s errno %d", ticketPath_,
               core_.clusterName(), unreadable);
    return unreadable;
  }
  if (const int err = GetTicketUsingToken()) return err;
  // The very first request must already carry the ticket's user.
  return HasValidUserTicket() ? UpdateCredentials() : EINVAL;
}

int TicketKeeper::CheckAndRenewTicket(uint64_t windowSeconds, bool* renewed) {
  TicketAndKey ticket;
  if (const int err = FetchTicket(&ticket)) {
    VEKT_TRACE(Client, Err, "Cannot get UserTicket for key %d clusterName %s", core_.keyForZivu(),
               core_.clusterName());
    return err;
  }
  if (CurrentTimeSeconds() + windowSeconds < ticket.expirytime()) {
    VEKT_TRACE(Client, Debug, "Ticket is valid and not expired yet for key %d clusterName %s",
               core_.keyForZivu(), core_.clusterName());
    return 0;
  }
  if (const int err = GetTicketUsingToken()) {
    if (!tokenPath_.empty()) {
      VEKT_TRACE(Client, Err, "Could not fetch valid Ticket %s from token %s for cluster %s err %s",
                 ticketPath_, tokenPath_, core_.clusterName(), STRERROR(err));
    }
    return err;
  }
  *renewed = true;
  HasValidUserTicket();  // Loads the new file, and says so if that is no better.
  return 0;
}

int TicketKeeper::GetTicketUsingToken() {
  if (tokenPath_.empty()) {
    VEKT_TRACE(Client, Err, "cluster %s has no valid Ticket and no Token", core_.clusterName());
    return ENOENT;
  }
  if (const int err = Accessible(ticketPath_, W_OK); err != 0 && err != ENOENT) {
    VEKT_TRACE(Client, Err, "cluster %s Ticket %s has no write permissions set err: %s",
               core_.clusterName(), ticketPath_, STRERROR(err));
    return err;
  }
  const std::string clusters =
      GlobalOrDefault("/conf/global-vekt-clusters.conf", "/conf/vekt-clusters.conf");
  const std::string trustStore =
      GlobalOrDefault("/conf/global-ssl-truststore", "/conf/ssl_truststore.pem");
  const int err = LogInWithToken(tokenPath_, ticketPath_, clusters, trustStore,
                                 getenv("VEKT_JWT_REFRESH_TOKEN_LOCATION"));
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Could not fetch Ticket %s from token %s for cluster %s err %s",
               ticketPath_, tokenPath_, core_.clusterName(), STRERROR(err));
  }
  return err;
}

int TicketKeeper::PopulateServerTicketAndKey(const ZivuIpPortInfo& zivus) {
  if (!core_.securityEnabled()) return 0;
  std::vector<RpcBinding*> bindings;
  for (const ZivuIpPortInfo::Node& node : zivus.zivus) {
    if (RpcBinding* binding = core_.GetCidCache().BindingTo(node.ips, node.port)) {
      bindings.push_back(binding);
    }
  }
  return FetchServerTicket(bindings, core_.clusterName());
}

void TicketKeeper::KeepFresh() {
  if (!core_.dataSecurityOn()) {
    VEKT_TRACE(Client, Debug, "ClientMonitorThread: Security is Disabled");
    return;
  }
  bool renewed = false;
  if (ShouldHonourToken()) {
    CheckAndRenewTicket(uint64_t{2} * g_settings.ticketRefreshInterval, &renewed);
  }

  const time_t taken = ticketLastRefreshTime_;
  const time_t modified = SecurityCore().GetTicketUpdatedTime();
  // A ticket renewed just now goes to the bindings even in the first cycle, which otherwise only
  // notes the file's time: those made at start-up hold the old one, which is about to expire.
  if (taken == 0 && !renewed) {
    // A file rewritten after this client read its credentials, but before the first cycle, is
    // taken over in the next one.
    const bool rewrittenSince = credentialsTime_ > 0 && credentialsTime_ < modified;
    ticketLastRefreshTime_ = rewrittenSince ? credentialsTime_ : modified;
    VEKT_TRACE(Client, Debug, "ClientMonitorThread: Initializing refresh time to %ld", modified);
  } else if (ticketRefreshInProgress_) {
    VEKT_TRACE(Client, Debug, "ClientMonitorThread: Ticket Refresh in Process, last updated %ld",
               taken);
  } else {
    VEKT_TRACE(Client, Debug, "ClientMonitorThread: ticket refreshed at %ld modified at %ld", taken,
               modified);
    if ((renewed || modified > taken) && InitTicketRefresh() == 0) {
      ticketLastRefreshTime_ = modified;
    }
  }
}

int TicketKeeper::InitTicketRefresh() {
  if (const int err = UpdateCredentials()) {
    VEKT_TRACE(Client, Err, "Failed to read credential from new ticket err %d", err);
    return err;
  }
  const int numServers = RpcThr::numRpcThrServers();
  ticketRefreshInProgress_ = numServers > 0;
  {
    std::lock_guard lock(mutex_);
    refreshesOutstanding_ += numServers;
  }
  for (int i = 0; i < numServers; ++i) {
    auto* wa = new UpdateAllBindingWA{.cb = RefreshTicketCB, .client = this, .serverId = i};
    GlobalDispatch::ExecuteAt(GetRPCQid(i), RpcBinding::RefreshTicketOnAllBinding, wa, 0, 0,
                              &wa->globalWA);
  }
  return 0;
}

void TicketKeeper::RefreshTicketCB(void* arg, int err) {
  const std::unique_ptr<UpdateAllBindingWA> wa(static_cast<UpdateAllBindingWA*>(arg));
  auto* self = static_cast<TicketKeeper*>(wa->client);
  self->core_.uidCache().resetCache();
  self->ticketRefreshInProgress_ = false;
  VEKT_TRACE(Client, Debug, "RefreshTicketCB: ticket Updated at %ld on rpcThr %d err %d",
             self->ticketLastRefreshTime_.load(), wa->serverId, err);
  std::lock_guard lock(self->mutex_);
  --self->refreshesOutstanding_;
  self->idle_.notify_all();
}

}  // namespace vekt::fs
