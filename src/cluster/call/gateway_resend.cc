/*
 * Decides from one send's outcome whether a gateway request ends or goes again, and reads the
 * status out of those replies that carry one.
 */
#include "cluster/call/gateway_resend.h"

#include <cerrno>

#include "proto/ferrygateway.pb.h"

namespace vekt::fs {
namespace {

template <typename Reply>
int StatusOf(const google::protobuf::MessageLite& reply) {
  // The cast is unchecked, so each table entry must pair a procedure with its own reply type.
  return static_cast<const Reply&>(reply).status();
}

struct StatusReader {
  uint16_t procId;
  int (*read)(const google::protobuf::MessageLite&);
};

constexpr StatusReader kStatusReaders[] = {
    {ferrygateway::GetVcdLocationsProc, StatusOf<ferrygateway::GetVcdLocationsResponse>},
    {ferrygateway::VcdDataReadProc, StatusOf<ferrygateway::VcdDataReadResponse>},
    {ferrygateway::IsVcdPresentProc, StatusOf<ferrygateway::IsVcdPresentResponse>},
};

}  // namespace

GatewayResend::Step GatewayResend::After(int rpcError, int status, bool dataRefused) {
  // Comes first because a refusal may arrive with an RPC error, which would otherwise be sent
  // again.
  if (dataRefused) return {Action::kDone, EIO, /*closeConnection=*/true};
  if (rpcError != 0) {
    // The 26th transport failure ends the request; ENODEV answers in between do not reset the
    // count.
    if (resends_ >= kMaxResends) return {Action::kDone, rpcError};
    ++resends_;
    return {Action::kPauseAndRefresh};
  }
  if (status == ENODEV) return {Action::kRefresh};
  return {Action::kDone, status};
}

int GatewayReplyStatus(uint16_t procId, const google::protobuf::MessageLite& reply) {
  for (const StatusReader& reader : kStatusReaders) {
    if (reader.procId == procId) return reader.read(reply);
  }
  return 0;
}

}  // namespace vekt::fs
