/*
 * Releases the clients that the registry's entries hold when the registry goes, and asks the
 * default cluster's ZIVU for a fresh cluster list through a client of that cluster.
 */
#include "client/cluster_conf_parser.h"

#include <cerrno>
#include <ranges>

#include "client/vek_client.h"
#include "proto/zivu.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

// An entry may hold no client of either kind: PutClient is a plain delete, so null does nothing.
FCClusterConfParser::~FCClusterConfParser() {
  const std::vector<Entry*> entries = Entries();
  for (const Entry* entry : entries | std::views::reverse) {
    VekClient::PutClient(entry->GetClient());
    VekClient::PutClient(entry->GetKVClient());
  }
}

int FCClusterConfParser::UpdateClustersFromGNS(const Connector& connect) {
  const Entry* entry = GetDefaultClusterEntry();
  if (entry == nullptr) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "UpdateClustersFromGNS: failed to get default cluster ");
    return ENOENT;
  }
  VekClient* client = entry->GetClient();
  int err = 0;
  // A marked client counts as unusable, so `connect` is asked for another. If that yields null
  // without an errno, the result below becomes EINVAL rather than 0.
  if (client == nullptr || client->IsMarkedForDisconnect()) {
    client = connect(entry->GetClusterName(), &err);
  }
  if (client == nullptr) {
    VEKT_TRACE(LibHdfsFCClusterconf, Warn,
               "UpdateClustersFromGNS: failed to get default clnt object %d ", err);
    return err != 0 ? err : EINVAL;
  }
  err = client->GetCGInfoAndUpdateGlobalConf().status();
  if (err != 0) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err,
               "UpdateClustersFromGNS: failed to update clusters from GNS.");
  }
  return err;
}

}  // namespace vekt::fs
