#pragma once

#include <atomic>
#include <cstdint>

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;

// Takes a new call on the RPC thread, in place of RequestArrived. It must not block.
using RpcProgramDispatchFunc = void(RpcBinding* binding, RpcCallContext* context);

// A program that this process serves. Whoever exports it keeps it alive for good, and uses one
// object for each server.
class RpcProgram {
 public:
  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  virtual ~RpcProgram() = default;

  // A new call, on the queue that CpuQ gives. `hdr` is the request message, which lives as long as
  // the context. The program owns the context until it replies or rejects. The default rejects.
  virtual void RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureID,
                              uint32_t hdrLen, void* hdr);

  // The same on a thread of the front that is attached to the JVM. The default rejects.
  virtual void JniRequestArrived(void* env, RpcBinding* r, RpcCallContext* ctx,
                                 uint16_t procedureID, uint32_t hdrLen, void* hdr);

  virtual int CpuQ(uint16_t /*procedureId*/) { return cpuQ_; }

  uint32_t programId() const { return programId_; }
  void SetCpuQ(int cpuQ) { cpuQ_ = cpuQ; }
  RpcProgramDispatchFunc* dispatcher() const { return dispatchFunc_; }
  void SetDispatcher(RpcProgramDispatchFunc* dispatchFunc) { dispatchFunc_ = dispatchFunc; }

 private:
  const uint32_t programId_;
  std::atomic<int> cpuQ_ = 0;
  std::atomic<RpcProgramDispatchFunc*> dispatchFunc_ = nullptr;
};

}  // namespace vekt::fs
