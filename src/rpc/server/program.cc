/*
 * Supplies the default answer to a new call, the same for RequestArrived and JniRequestArrived:
 * log it and reject it.
 */
#include "rpc/server/program.h"

#include "rpc/binding/binding.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

void RejectUnknownPrograms(RpcBinding* binding, RpcCallContext* ctx, uint32_t program,
                           uint16_t procedure) {
  VEKT_RPC_LOG(binding->server(), 1, "unrecognized program invoked: program %d, procedure %d",
               program, procedure);
  // Rejecting ends the program's ownership of the context, so neither default may touch it
  // afterwards.
  binding->RejectCall(ctx);
}

}  // namespace

void RpcProgram::RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureID, uint32_t,
                                void*) {
  RejectUnknownPrograms(r, ctx, programId_, procedureID);
}

void RpcProgram::JniRequestArrived(void*, RpcBinding* r, RpcCallContext* ctx, uint16_t procedureID,
                                   uint32_t, void*) {
  RejectUnknownPrograms(r, ctx, programId_, procedureID);
}

}  // namespace vekt::fs
