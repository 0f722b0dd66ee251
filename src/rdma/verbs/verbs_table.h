// The verbs and connection-manager functions that the transport calls, with the destroy calls that
// take down what a server set up. The libraries are loaded at
// run time, so a host without them still runs the library over TCP alone; every pointer stays null
// until LoadRdmaLibraries has succeeded.
#pragma once

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

namespace vekt::fs {

// In the order start-up resolves them, which decides the one a missing library is reported by;
// the destroy calls, which only take down what a server set up, come last, and then the two that
// take the events of an idle server's armed completion queues.
#define VEKT_RDMA_FUNCTIONS(X)  \
  X(ibv_reg_mr)                 \
  X(ibv_dereg_mr)               \
  X(ibv_get_device_list)        \
  X(ibv_create_comp_channel)    \
  X(ibv_destroy_comp_channel)   \
  X(ibv_create_cq)              \
  X(ibv_query_device)           \
  X(rdma_create_id)             \
  X(rdma_destroy_id)            \
  X(rdma_bind_addr)             \
  X(rdma_listen)                \
  X(rdma_resolve_addr)          \
  X(rdma_resolve_route)         \
  X(rdma_connect)               \
  X(rdma_disconnect)            \
  X(rdma_accept)                \
  X(rdma_reject)                \
  X(rdma_create_qp)             \
  X(rdma_destroy_qp)            \
  X(rdma_get_cm_event)          \
  X(rdma_ack_cm_event)          \
  X(rdma_create_event_channel)  \
  X(rdma_get_dst_port)          \
  X(ibv_create_qp)              \
  X(ibv_destroy_cq)             \
  X(ibv_destroy_qp)             \
  X(rdma_destroy_event_channel) \
  X(ibv_get_cq_event)           \
  X(ibv_ack_cq_events)

#define VEKT_RDMA_DECLARE(name) inline constinit decltype(&::name) _##name = nullptr;
VEKT_RDMA_FUNCTIONS(VEKT_RDMA_DECLARE)
#undef VEKT_RDMA_DECLARE

// Loads both libraries and fills every pointer above, or none: on any failure the pointers stay
// null and the reason is traced. Call it once, before any RDMA server exists. The names default to
// the libraries' sonames; a test may name others.
bool LoadRdmaLibraries(const char* verbsLibrary = "libibverbs.so.1",
                       const char* cmLibrary = "librdmacm.so.1");

}  // namespace vekt::fs
