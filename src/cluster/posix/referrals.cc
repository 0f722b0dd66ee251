/*
 * Passes the external server list on to two process-wide callbacks and to the referral monitor's
 * list, and carries the resulting export data back into a heartbeat. UpdateReferrals replaces the
 * old state: it clears, stores the new list for the monitor, then adds the new servers.
 * TakeExportsInfo works in the other direction, parsing a serialized response from a file and then
 * deleting that file, so that one result is not reported again.
 */
#include "cluster/posix/referrals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/unique_fd.h"
#include "cluster/referral_monitor.h"
#include "trace/trace.h"
#include "vekt/referrals.h"

clear_referrals_fn clearReferralsCb = nullptr;
add_referrals_fn addReferralsCb = nullptr;

namespace vekt::fs {
namespace {

bool IsOurs(const struct stat& file) {
  return S_ISREG(file.st_mode) && (file.st_uid == geteuid() || file.st_uid == 0);
}

void TraceExports(const zivu::GetNfsExportsResponse& info) {
  VEKT_TRACE(Cidcache, Debug, "status %s errMsg %d numServers %d",
             info.has_errmsg() ? info.errmsg().c_str() : "(nil)",
             info.has_status() ? info.status() : -1, info.server_size());
  for (const zivu::ExternalNfsServer& server : info.server()) {
    VEKT_TRACE(Cidcache, Debug, "server name %s ips %s numExports %d", server.name(), server.ips(),
               server.exports_size());
    for (const zivu::NfsServerExportInfo& entry : server.exports()) {
      VEKT_TRACE(Cidcache, Debug, "path %s size %s", entry.path(), entry.size());
      VEKT_TRACE(Cidcache, Debug, "used %s avail %s", entry.used(), entry.avail());
    }
  }
}

}  // namespace

void UpdateReferrals(const google::protobuf::RepeatedPtrField<zivu::ExternalNfsServer>& servers) {
  if (clearReferralsCb == nullptr || addReferralsCb == nullptr) return;
  clearReferralsCb();
  VEKT_TRACE(Cidcache, Info, "cleared external nfs servers received new Refs num %d",
             servers.size());

  std::vector<Referral> referrals;
  for (const zivu::ExternalNfsServer& server : servers) {
    referrals.push_back({server.name(), server.ips()});
  }
  SetReferralInfoPointers(referrals);

  // The callback may write to its texts, so it gets our copy and not the monitor's.
  std::vector<char*> names, ips;
  // Pointers are taken only once the vector is complete, since growing it would move the strings.
  // They die with this function, so they are valid only during the callback.
  for (Referral& referral : referrals) {
    names.push_back(referral.name.data());
    ips.push_back(referral.addresses.data());
  }
  if (!servers.empty()) addReferralsCb(servers.size(), names.data(), ips.data());
}

void TakeExportsInfo(const std::string& path, zivu::FileServerHeartbeatRequest* heartbeat) {
  struct stat file;
  if (path.empty() || lstat(path.c_str(), &file) != 0 || !IsOurs(file)) return;
  zivu::GetNfsExportsResponse& info = *heartbeat->mutable_extnfsserversinfo();
  // Stays in place if the file exists but cannot be opened, read or parsed; a successful parse
  // replaces the whole message.
  info.set_status(-1);

  // The path may name something else by now, so links are refused, a FIFO cannot block the open,
  // and the check is repeated on the descriptor.
  const UniqueFd fd(OpenAboveStdio(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() >= 0 && fstat(fd.get(), &file) == 0 && IsOurs(file)) {
    std::string bytes;
    zivu::GetNfsExportsResponse parsed;
    // Parsing goes into a separate message so that a half-parsed one never reaches the heartbeat.
    if (ReadAll(fd.get(), &bytes) == 0 && parsed.ParseFromString(bytes)) info = std::move(parsed);
    if (unlink(path.c_str()) != 0) VEKT_TRACE(Cidcache, Err, "Error deleting %s", path);
  }
  TraceExports(info);
}

}  // namespace vekt::fs
