/*
 * Joins the parts of the cluster view into one object and starts it, either by asking ZIVU for the
 * root volume or from a container server already known. Both ways apply the options before any
 * address is used.
 */
#include "cluster/containers/cid_cache.h"

#include "cluster/settings/settings.h"
#include "cluster/settings/zivu_addresses.h"
#include "trace/trace.h"

namespace vekt::fs {

// The casts pick the constructors taking a ZivuClient; a bare *this would also match the bases'
// copy constructors.
CidCache::CidCache(ClientCore& client)
    : ZivuClient(client),
      ZivuQueries(static_cast<ZivuClient&>(*this)),
      ContainerSource(static_cast<ZivuClient&>(*this)),
      ContainerLocator(*this, *this),
      ContainerQueries(*this, *this, *this),
      VolumeRoots(*this, *this) {}

int CidCache::Init(std::string_view rootVolName, const ZivuIpPortInfo& zivus,
                   const Options& options, uint32_t* rootVolCid) {
  if (zivus.zivus.empty()) {
    VEKT_TRACE(Cidcache, Err, "Cluster's ZIVU ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  SetDontCache(options.dontCache);
  ConfigureAddresses(options.useSingleFsrvPort);
  zivuList().InitZivuBindings(zivus);

  // Needs the node bindings set up just above.
  const int err = GetCidForRootVolume(rootVolName, rootVolCid);
  if (err != 0) {
    VEKT_TRACE(Cidcache, Debug, "Lookup of volume %s failed, error %s(%lld): ", rootVolName,
               STRERROR(err), err);
  }
  // A failed lookup leaves the mount soft, whatever the settings say.
  setHardMount(err == 0 && !g_settings.disableHardMount);
  return err;
}

void CidCache::Init(uint32_t rootCid, const Server& rootCidServer, const ZivuIpPortInfo& zivus,
                    const Options& options) {
  SetDontCache(options.dontCache);
  ConfigureAddresses(options.useSingleFsrvPort);
  setHardMount(true);
  const RpcBinding* binding =
      AddEntryForCid(rootCid, /*volumeId=*/1, rootCidServer, /*isUpdate=*/false);
  VEKT_TRACE(Cidcache, Info, "fsrv binding (%s)", PeerText(binding));
  zivuList().InitZivuBindings(zivus);
}

}  // namespace vekt::fs
