#include "rdma/onc/onc_rpc.h"

#include "rpc/onc/onc_service.h"

namespace vekt::fs {

// The RPC layer makes no anonymous binding for an ONC peer over RDMA yet, so such a peer is refused
// until it does.
constinit OncRdmaRpc g_OncRdmaRpc = {.createAnonConnection = nullptr,
                                     .callArrived = OncService::HandleDataArrivedOnRdmaOnc};

}  // namespace vekt::fs
