// The error form of the fixed header of RPC over RDMA, version 1, for an embedding ONC server that
// must refuse a request: all words in network byte order.
#pragma once

#include <cstdint>

extern "C" {

enum rdma_proc : uint32_t { RDMA_MSG = 0, RDMA_NOMSG = 1, RDMA_ERROR = 4 };
enum rpcrdma_errcode : uint32_t { RDMA_ERR_VERS = 1, RDMA_ERR_BADHEADER = 2 };

struct rdma_msg {
  uint32_t rdma_xid;
  uint32_t rdma_vers;
  uint32_t rdma_credit;
  uint32_t rdma_type;
  uint32_t rdma_body[3];
};

// Rewrites the header in place as an error reply, keeping its transaction id, version and credit.
// A version error also names the versions served: 1 to 1.
__attribute__((visibility("default"))) rdma_msg* xdr_rdma_encode_error(rdma_msg* msg,
                                                                       rpcrdma_errcode err);
}
