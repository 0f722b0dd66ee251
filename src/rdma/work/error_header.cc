/*
 * Overwrites the type and body words in place; body words 1 and 2 change only for a version error.
 */
#include "rdma/work/error_header.h"

#include <arpa/inet.h>

extern "C" rdma_msg* xdr_rdma_encode_error(rdma_msg* msg, rpcrdma_errcode err) {
  msg->rdma_type = htonl(RDMA_ERROR);
  msg->rdma_body[0] = htonl(err);
  if (err == RDMA_ERR_VERS) {
    msg->rdma_body[1] = htonl(1);
    msg->rdma_body[2] = htonl(1);
  }
  return msg;
}
