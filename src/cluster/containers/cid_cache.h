#pragma once

#include <cstdint>
#include <string_view>

#include "cluster/containers/container_locator.h"
#include "cluster/containers/container_queries.h"
#include "cluster/containers/container_source.h"
#include "cluster/containers/volume_roots.h"
#include "cluster/zivu/zivu_client.h"
#include "cluster/zivu/zivu_queries.h"

namespace vekt::fs {

struct ZivuIpPortInfo;

// One client's view of its cluster: the ZIVU nodes, and where containers and volumes live. The
// bases are its parts; each says what it is for. Thread-safe after one call of Init.
class CidCache : public ZivuClient,
                 public ZivuQueries,
                 public ContainerSource,
                 public ContainerLocator,
                 public ContainerQueries,
                 public VolumeRoots {
 public:
  struct Options {
    bool dontCache = false;  // Ask ZIVU for a volume's root every time.
    bool useSingleFsrvPort = false;
  };

  // Keeps the reference and does not yet use it.
  explicit CidCache(ClientCore& client);

  // Reaches ZIVU and looks the root volume up, as on a soft mount. Afterwards the mount is hard
  // unless hard mounts are disabled. EAGAIN without any node.
  [[nodiscard]] int Init(std::string_view rootVolName, const ZivuIpPortInfo& zivus,
                         const Options& options, uint32_t* rootVolCid);

  // Starts from a known server of one container, without asking ZIVU; `zivus` may be empty.
  void Init(uint32_t rootCid, const Server& rootCidServer, const ZivuIpPortInfo& zivus,
            const Options& options);

  using ContainerQueries::IsMirror;
  using ZivuQueries::IsMirror;
};

}  // namespace vekt::fs
