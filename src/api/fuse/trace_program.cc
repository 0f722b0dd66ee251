#include "api/fuse/trace_program.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/no_destructor.h"
#include "proto/common.pb.h"
#include "proto/gtrace.pb.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/program.h"
#include "trace/gtrace.h"
#include "trace/modules.h"

namespace vekt::fs {
namespace {

// The most that one print answers with.
constexpr int64_t kMaxPrint = 65536;

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

const char* LevelName(int level) {
  return level >= 0 && level < TraceLevel::Total ? LevelInfo[level] : LevelInfo[TraceLevel::Debug];
}

int SetLevel(const GTraceRequest& request) {
  const std::optional<uint8_t> module = ModuleNamed(request.module());
  const std::optional<uint8_t> level = LevelNamed(request.level());
  if (!module || !level) return EINVAL;
  SetModuleLevel(*module, *level);
  return 0;
}

int SetMode(const GTraceRequest& request) {
  uint8_t mode = 0;
  if (Same(request.mode(), "DEFAULT")) {
    mode = GTraceMode::DEFAULT;
  } else if (Same(request.mode(), "CONTINUOUS")) {
    mode = GTraceMode::CONTINUOUS;
  } else {
    return EINVAL;
  }
  GT().SetMode(mode);
  return 0;
}

int SetSize(const GTraceRequest& request) {
  const uint64_t bytes = uint64_t{request.size()} * 1024;
  if (bytes == 0 || bytes > INT32_MAX) return EINVAL;
  return GT().Resize(static_cast<uint32_t>(bytes));
}

void Info(GTraceResponse& reply) {
  GTrace& trace = GT();
  reply.set_slowopsmillis(trace.slowOpsThresholdMillis());
  reply.set_mode(trace.GetModeStr());
  const GTraceSingleThread* const mine = trace.GetMyGT();
  reply.set_size(mine != nullptr ? static_cast<int32_t>(mine->getSize()) : 0);
  for (const char* name : LevelInfo) reply.add_levels(name);
  for (uint8_t module = 0; module < Module::Total; ++module) {
    ModuleDetail* const detail = reply.add_modules();
    detail->set_name(ModuleInfo[module].name);
    detail->set_level(LevelName(GetModuleLevel(module)));
  }
}

void Print(const GTraceRequest& request, GTraceResponse& reply) {
  const int length = static_cast<int>(std::min<int64_t>(int64_t{request.size()} * 1024, kMaxPrint));
  if (length <= 0) return reply.set_tracedata("");
  const auto buffer = std::make_unique<char[]>(static_cast<size_t>(length));
  const int printed = std::clamp(GT().Print(buffer.get(), length), 0, length);
  // Print terminates what it writes; the terminator is not part of the text.
  reply.set_tracedata(std::string(buffer.get(), strnlen(buffer.get(), printed)));
}

// A request that does not parse, or names no operation, changes nothing and is answered with 0.
int Serve(const GTraceRequest& request, GTraceResponse& reply) {
  // An unknown operation parses as no operation at all.
  if (!request.has_reqtype()) return 0;
  switch (request.reqtype()) {
    case dump:
      // Only a file server's process re-opens its log files here, and this is a client's.
      GT().Dump();
      return 0;
    case setMode:
      return SetMode(request);
    case setSize:
      return SetSize(request);
    case setLevel:
      return SetLevel(request);
    case reset:
      GT().Reset();
      return 0;
    case info:
      Info(reply);
      return 0;
    case print:
      Print(request, reply);
      return 0;
    case setSlowOpsMillis:
      GT().set_slowOpsThresholdMillis(request.slowopsmillis());
      return 0;
  }
  return 0;
}

// Its calls run on the RPC runtime's dispatch threads, beside threads that trace.
class GTraceProgram final : public RpcProgram {
 public:
  GTraceProgram() : RpcProgram(GTraceProgramId) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedure,
                      uint32_t length, void* message) override {
    if (procedure != GTraceProc) return (void)RpcThr::RejectCall(binding, context);
    GTraceRequest request;
    GTraceResponse reply;
    int status = 0;
    if (request.ParseFromArray(message, static_cast<int>(length))) status = Serve(request, reply);
    reply.set_status(status);
    (void)RpcThr::SendReply(binding, context, &reply);
  }
};

}  // namespace

void ExportTraceProgram() {
  static constinit std::mutex mutex;
  static bool exported = false;  // Guarded by mutex.
  const std::lock_guard lock(mutex);
  // A process started without a server of its own has nothing to serve it on.
  if (exported || RpcThr::numRpcThrServers() == 0) return;
  static NoDestructor<GTraceProgram> program;
  RpcThr::ExportProgram(&*program);
  exported = true;
}

}  // namespace vekt::fs
