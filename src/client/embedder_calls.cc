/*
 * Forwards an embedder's calls: those about containers and RDMA go to the ClientCore given at
 * construction, the static ones to services that need no client.
 */
#include "client/embedder_calls.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/client_tracing.h"
#include "cluster/settings/host_info.h"
#include "dispatch/dispatch.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {

int EmbedderCalls::getContainerInfo(std::span<const uint32_t> cids,
                                    zivu::ContainerLookupResponse* reply) {
  return core_.GetCidCache().getContainerInfo(cids, reply);
}

// The record itself decides whether it is entered as a mirror, by having a mirror container or
// not.
void EmbedderCalls::UpdateCidCacheGwInfo(const zivu::ContainerInfo& cinfo) {
  core_.GetCidCache().AddContainerInfo(cinfo.containerid(), cinfo,
                                       {.ctx = "UpdateCidCacheGwInfo",
                                        .isMirror = cinfo.has_mirrorcontainer(),
                                        .updateGwInfo = true});
}

void EmbedderCalls::SetSupportRdmaTransport(bool supported) {
  core_.features().SetSupportRdmaTransport(supported);
}

// Inside the class the bare name would find this member, so fs:: is needed to reach the free
// function, as in the forwards below that share a name.
void EmbedderCalls::SetMyCpuQid(uint32_t qid) { fs::SetMyCpuQid(static_cast<CpuQid>(qid), 0); }

bool EmbedderCalls::Dispatch(bool forever) { return GlobalDispatch::Dispatch(forever); }

void EmbedderCalls::SetTracing(std::string_view levelName) { fs::SetTracing(levelName); }

void EmbedderCalls::GetVipInterfaces(ListInterfaceInfo* list, bool s3Vip) {
  fs::GetVipInterfaces(list, s3Vip);
}

bool EmbedderCalls::FatalError(int err) { return fs::FatalError(err); }

}  // namespace vekt::fs
