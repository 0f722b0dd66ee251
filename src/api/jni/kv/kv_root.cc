/*
 * Keeps one process-wide map from cluster name to root container behind a mutex, and asks a client
 * for its start directory.
 */
#include "api/jni/kv/kv_root.h"

#include <map>
#include <mutex>

#include "base/no_destructor.h"
#include "client/vek_client.h"

namespace vekt::fs {
namespace {

constinit std::mutex g_rootsMutex;

// Guarded by g_rootsMutex.
std::map<std::string, uint32_t>& Roots() {
  static NoDestructor<std::map<std::string, uint32_t>> roots;
  return *roots;
}

}  // namespace

uint32_t FixKvRootCid(const std::string& cluster, uint32_t rootCid) {
  const std::lock_guard lock(g_rootsMutex);
  // An existing entry is left alone: after 5, a call with 9 still returns 5.
  return Roots().try_emplace(cluster, rootCid).first->second;
}

std::optional<Fid> KvStartFid(VekClient* client) { return client->kvStoreRoot(); }

}  // namespace vekt::fs
