// Which gateways lead to a cluster, as the server of a file's container knows them.
#include <cerrno>

#include "cluster/client_core.h"
#include "file/path/file_caches.h"
#include "file/path/path_resolver.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_open.h"
#include "table/call/op_base.h"
#include "table/call/table_call.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Asks the server of a file's container for the gateways that lead to a cluster. GetGatewayIps
// first turns the path into a fid, from the cache, through a cached parent directory or by a full
// lookup, and then sends one request for that fid. The answer is flattened into parallel arrays in
// `out`. Since `out` is cleared on entry and filled after the last error check, it is empty
// whenever an error is returned.
struct GatewayLookupOp : HandsReplyBack<GatewayLookupOp> {
  using Request = GatewayLookupRequest;
  using Reply = GatewayLookupResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = VEKT_DB_PROC(GatewayLookupProc);
  static constexpr bool kCheckServerAlive = false;

  Fid file;
  std::string_view path;
  std::string_view cluster;
  bool skipCache;
  Reply* out;

  Fid Target() const { return file; }
  // In place of the usual line: the lookup names the file's path.
  void NoServer(int) const {
    // Hides the inherited NoServer by name, not by a virtual call, so it takes effect where the
    // call is made on the concrete operation type.
    VEKT_TRACE(Client, Err,
               "GetGatewayIps failed on file %s, no server found for cid %llu fid %llu.%llu.%llu",
               path, file.cid, VEKT_FID(file));
  }
  void Fill(Request& request) const {
    // Neither the path nor the fid goes into the request; they serve Target and the traces.
    request.set_clustername(cluster.data(), cluster.size());
    request.set_skipcache(skipCache);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GatewayLookupProc file %u.%u.%u cluster %s", VEKT_FID(file), cluster);
  }
};

}  // namespace

int TableOpener::GetGatewayIps(const char* dstClusterName, std::string_view file, bool skipCache,
                               GatewayIps* out, uint32_t* source) {
  *out = {};
  VEKT_TRACE(Client, Debug, ">GetGatewayIps: file %s", file);
  Fid fid;
  int err = 0;
  // Before the caches are read: what the lookups below find may be older than a forget.
  const FileCaches::Forgets asked = caches_.forgets();
  bool found = caches_.GetFidFromCache(file, &fid);
  if (!found) {
    VEKT_TRACE(Client, Debug, ">GetGatewayIps: file %s not found in cache", file);
    // For "/a/b/c" the slash is at 4, the parent is "/a/b" and the last component "c". A name
    // without a slash has no parent to try and goes straight to the full lookup.
    const size_t slash = file.rfind('/');
    // The parent is the path before its last component, however long.
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
    Fid parentFid;
    if (slash != std::string_view::npos && caches_.GetFidFromCache(parent, &parentFid)) {
      std::string trail;
      // Finding the parent in the cache merely selects this route; the parent is still looked up,
      // and a failure ends the call without trying the full path.
      err = paths_.LookupFid(parent, &parentFid, {.trailpath = &trail});
      if (err != 0) {
        VEKT_TRACE(Client, Debug,
                   "GetGatewayIps failed for file %s, parent LookupFid error %s(%lld)", file,
                   STRERROR(err), err);
        return err;
      }
      // On failure `err` stays set, which skips the full lookup below and leads to the shared
      // error report.
      err = paths_.LookupFid(file.substr(slash + 1), &fid,
                             {.startFid = parentFid, .trailpath = &trail});
      found = err == 0;
      // `asked` was taken before any cache read, so the cache can tell whether a forget came in
      // between. The full lookup below makes no such entry here.
      if (found) caches_.CreateFidCacheEntry(file, fid, std::nullopt, asked);
    } else if (slash != std::string_view::npos) {
      VEKT_TRACE(Client, Debug, ">GetGatewayIps: parent dir %s not found in cache", parent);
    }
  }
  if (!found && err == 0) err = paths_.LookupFid(file, &fid);
  if (err != 0) {
    // These codes are traced at Debug instead of Err; the caller gets the same code either way.
    if (err == 136 || err == 20024 || err == 10019) {
      VEKT_TRACE(Client, Debug, "GetGatewayIps failed for file %s, LookupFid error %s(%lld)", file,
                 STRERROR(err), err);
    } else {
      VEKT_TRACE(Client, Err, "GetGatewayIps failed for file %s, LookupFid error %s(%lld)", file,
                 STRERROR(err), err);
    }
    return err;
  }

  // A null cluster name means the cluster this client belongs to.
  const std::string_view cluster =
      dstClusterName != nullptr ? std::string_view(dstClusterName) : core_.clusterName();
  GatewayLookupResponse reply;
  err = RunTableCall(
      core_.calls(),
      GatewayLookupOp{
          .file = fid, .path = file, .cluster = cluster, .skipCache = skipCache, .out = &reply});
  // Read before the error check because the reply is handed back after a failed call too; without
  // a source in the reply, `*source` keeps its old value.
  if (source != nullptr && reply.has_source()) *source = reply.source();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "GetGatewayIps failed to lookup gateway IPs %s(%lld)", STRERROR(err),
               err);
    return err;
  }
  for (const IPPort& gateway : reply.ipports()) {
    // `hosts` holds the number of addresses per gateway, while `ips` and `ports` run on across
    // gateways. One with two `hosts` and one `hostipaddrs` adds a 3 here and three entries to each
    // of the others, its port repeated, so a reader can split them by count.
    out->hosts.push_back(static_cast<uint32_t>(gateway.hosts_size() + gateway.hostipaddrs_size()));
    // A port is cut to the 16 bits that a port has.
    const auto port = static_cast<uint16_t>(gateway.port());
    // The field is signed, so an address with its top bit set arrives negative; the cast keeps the
    // same 32 bits.
    for (const int32_t host : gateway.hosts()) {
      out->ips.push_back(IpAddr::FromIpv4(static_cast<uint32_t>(host)));
      out->ports.push_back(port);
    }
    for (const IpAddrMsg& address : gateway.hostipaddrs()) {
      out->ips.emplace_back();
      out->ips.back().CopyFrom(&address);
      out->ports.push_back(port);
    }
  }
  return 0;
}

}  // namespace vekt::fs
