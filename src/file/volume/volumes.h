// The whole area, as one base of VekClient.
#pragma once

#include "file/volume/container_inspection.h"
#include "file/volume/host_commands.h"
#include "file/volume/kv_requests.h"
#include "file/volume/mounts.h"
#include "file/volume/snapshots.h"
#include "vekt/export.h"

namespace vekt::fs {

// Joins the five facets into one base and holds no state of its own. Mounts alone needs the file
// caches; the others work from the client core. The protected constructor and destructor leave
// making and destroying it to derived classes.
class VEKT_EXPORT Volumes : public Mounts,
                            public Snapshots,
                            public ContainerInspection,
                            public KvRequests,
                            public HostCommands {
 protected:
  Volumes(ClientCore& core, FileCaches& caches)
      : Mounts(core, caches),
        Snapshots(core),
        ContainerInspection(core),
        KvRequests(core),
        HostCommands(core) {}
  ~Volumes() = default;
};

}  // namespace vekt::fs
