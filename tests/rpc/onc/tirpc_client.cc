/*
 * Calls an ONC server on loopback through the system's RPC library, so that the server meets an
 * encoder other than the tests' own. Each method makes one blocking clnt_call with a pair of XDR
 * filters and returns the library's status, where 0 is success.
 */
#include "tests/rpc/onc/tirpc_client.h"

#include <arpa/inet.h>
#include <rpc/rpc.h>

#include <stdexcept>

namespace vekt::test {
namespace {

constexpr timeval kTimeout = {30, 0};

struct WriteArgs {
  u_int count;
  char* data;
};

struct WriteResult {
  u_int count;
  u_int sum;
};

// Sends the count and then the bytes, which xdr_opaque pads to a multiple of 4 without a length of
// its own: 5 bytes take 4 + 8 on the wire.
bool_t EncodeWrite(XDR* xdrs, void* arg) {
  auto* args = static_cast<WriteArgs*>(arg);
  return xdr_u_int(xdrs, &args->count) && xdr_opaque(xdrs, args->data, args->count);
}

bool_t DecodeWriteResult(XDR* xdrs, void* arg) {
  auto* result = static_cast<WriteResult*>(arg);
  return xdr_u_int(xdrs, &result->count) && xdr_u_int(xdrs, &result->sum);
}

// Stands for void arguments and results. It must return TRUE, since FALSE would fail the call.
bool_t Nothing(XDR*, void*) { return TRUE; }

struct Bytes {
  char* data;
  u_int length;
};

// Works both ways, as the stream decides: it encodes the request and decodes the answer. When
// decoding into a null data pointer, xdr_bytes allocates the buffer.
bool_t CodeBytes(XDR* xdrs, void* arg) {
  auto* bytes = static_cast<Bytes*>(arg);
  return xdr_bytes(xdrs, &bytes->data, &bytes->length, ~0u);
}

}  // namespace

struct TirpcClient::Handle {
  CLIENT* client;
};

TirpcClient::TirpcClient(uint16_t port, uint32_t program, uint32_t version) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Makes the library open and connect a socket itself, which clnt_destroy later closes.
  int sock = RPC_ANYSOCK;
  // Large enough that each call is one fragment.
  CLIENT* client = clnttcp_create(&address, program, version, &sock, 65536, 65536);
  // Throwing here means that a constructed object has a client, so the other methods need no
  // check.
  if (client == nullptr) throw std::runtime_error(clnt_spcreateerror("clnttcp_create"));
  handle_ = std::make_unique<Handle>(client);
}

TirpcClient::~TirpcClient() { clnt_destroy(handle_->client); }

int TirpcClient::Null() {
  return clnt_call(handle_->client, 0, reinterpret_cast<xdrproc_t>(Nothing), nullptr,
                   reinterpret_cast<xdrproc_t>(Nothing), nullptr, kTimeout);
}

int TirpcClient::Echo(const std::string& text, std::string* reply) {
  Bytes request = {const_cast<char*>(text.data()), static_cast<u_int>(text.size())};
  // Null asks the library for a buffer, and keeps the free below harmless when the call fails
  // before one is made.
  Bytes answer = {nullptr, 0};
  const int status = clnt_call(handle_->client, 1, reinterpret_cast<xdrproc_t>(CodeBytes), &request,
                               reinterpret_cast<xdrproc_t>(CodeBytes), &answer, kTimeout);
  if (status == RPC_SUCCESS) reply->assign(answer.data, answer.length);
  free(answer.data);
  return status;
}

int TirpcClient::Write(const std::string& data, uint32_t* count, uint32_t* sum) {
  WriteArgs args = {static_cast<u_int>(data.size()), const_cast<char*>(data.data())};
  // Zeroed, so a call that fails before decoding reports a count and a sum of 0.
  WriteResult result = {};
  const int status = clnt_call(handle_->client, 7, reinterpret_cast<xdrproc_t>(EncodeWrite), &args,
                               reinterpret_cast<xdrproc_t>(DecodeWriteResult), &result, kTimeout);
  *count = result.count;
  *sum = result.sum;
  return status;
}

}  // namespace vekt::test
