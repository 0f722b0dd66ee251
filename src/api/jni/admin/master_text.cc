/*
 * Resolves a container's master through the client's cid cache and formats the address as text.
 */
#include "api/jni/admin/master_text.h"

#include <cstdio>

#include "api/jni/fs/native_args.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"

namespace vekt::fs {

int MasterText(VekClient& client, uint32_t cid, std::string* text) {
  text->clear();
  HostPort master;
  const int err = Positive(client.GetCidCache().GetHostsPortsForCid(cid, nullptr, &master));
  // A lookup can succeed without naming a master, so 0 may come with empty text.
  if (err == 0 && !master.hostname.empty()) {
    char line[255];
    snprintf(line, sizeof(line), "%s:%d", master.hostname.c_str(), master.port);
    *text = line;
  }
  return err;
}

}  // namespace vekt::fs
