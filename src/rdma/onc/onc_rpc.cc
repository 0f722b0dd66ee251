/*
 * Connects the ONC side of the RDMA transport to OncService through one global table, filled by
 * constant initialization.
 */
#include "rdma/onc/onc_rpc.h"

#include "rpc/onc/onc_service.h"

namespace vekt::fs {

constinit OncRdmaRpc g_OncRdmaRpc = {.createAnonConnection = OncService::CreateAnonRdmaOnc,
                                     .callArrived = OncService::HandleDataArrivedOnRdmaOnc,
                                     .releaseAnonConnection = OncService::ReleaseAnonRdmaOnc};

}  // namespace vekt::fs
