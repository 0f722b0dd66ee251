// ZIVU: how volumes are tiered, and where each tier keeps its volumes' tables.
#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"

namespace vekt::fs::minicluster {
namespace {

using namespace zivu;  // NOLINT: this file is all about its messages.

// For a volume without a tier, tier() yields the default message, so the reply carries the volume
// id and the default ectier value but no gateway.
void LookupTierGateway(Call& call, const VolumeTierGatewayRequest& request,
                       VolumeTierGatewayResponse& reply) {
  const VolumeRecord volume = LoadVolume(call.txn, static_cast<uint32_t>(request.volumeid()));
  reply.set_volumeid(static_cast<int32_t>(volume.id()));
  const VolumeTierRecord& tier = volume.tier();
  if (tier.has_gateway()) *reply.mutable_gatewayinfo() = tier.gateway();
  reply.set_isectier(tier.ectier());
  // The stripe depth is sent only if the client asked for it and the tier is erasure-coded.
  if (request.needectierprops() && tier.ectier()) reply.set_ecstripedepthmb(tier.stripedepthmb());
}

void LookupTier(Call& call, const TierLookupRequest& request, TierLookupResponse& reply) {
  int volumes = 0;
  for (const VolumeRecord& volume : AllVolumes(call.txn)) {
    // The has_tier() test comes first because an absent tier would still read as the default tier
    // id and could match the request.
    if (!volume.has_tier() || volume.tier().tierid() != static_cast<uint32_t>(request.tierid())) {
      continue;
    }
    // Each matching volume overwrites the path, so the last one visited decides it.
    reply.mutable_tierproperties()->set_metavolumepath(volume.tier().metavolumepath());
    ++volumes;
  }
  // A tier is known only through its volumes, so one that no volume names is ENOENT.
  Require(volumes > 0, ENOENT);
  reply.set_numvols(volumes);
}

}  // namespace

// Adds nothing for an untiered volume. Column counts and wire security are copied only where the
// record has them, so that unset fields stay unset for the client and do not turn into zeros.
void AddTierProperties(const VolumeRecord& volume, VolumeProperties& properties) {
  if (!volume.has_tier()) return;
  const VolumeTierRecord& tier = volume.tier();
  properties.mutable_tierprops()->set_tierid(tier.tierid());
  if (tier.has_datacolumns()) properties.set_numecdatacolumns(tier.datacolumns());
  if (tier.has_paritycolumns()) properties.set_numecparitycolumns(tier.paritycolumns());
  if (tier.has_localparitycolumns()) {
    properties.set_numeclocalparitycolumns(tier.localparitycolumns());
  }
  if (tier.ectier()) properties.set_ecstripedepthmb(static_cast<int32_t>(tier.stripedepthmb()));
  if (tier.has_wiresecurity()) properties.set_wiresecurityenabled(tier.wiresecurity());
  if (tier.mirror()) properties.set_ismirrorvol(true);
}

void AddTierLocationProcedures(Program& program) {
  program.Add(VolumeTierGatewayProc, Access::kRead, LookupTierGateway);
  program.Add(TierLookupProc, Access::kRead, LookupTier);
}

}  // namespace vekt::fs::minicluster
