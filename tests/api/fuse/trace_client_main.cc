// A tool's side of the trace-control program: sends one request to the process that listens on
// the loopback port given first, and prints the answer, a field to a line, the printed trace last.
//
//   trace_client PORT [proc=N] [type=N] [module=NAME] [level=NAME] [mode=NAME] [size=KIB]
//                     [slowops=MILLIS]
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "proto/common.pb.h"
#include "proto/gtrace.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"

int main(int argc, char** argv) {
  using namespace vekt::fs;  // NOLINT(google-build-using-namespace)
  if (argc < 2) return 2;
  int procedure = GTraceProc;
  GTraceRequest request;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const size_t equals = option.find('=');
    if (equals == std::string::npos) return 2;
    const std::string key = option.substr(0, equals), value = option.substr(equals + 1);
    if (key == "proc") {
      procedure = std::stoi(value);
    } else if (key == "type") {
      // A number that names no operation travels as the field's bare bytes.
      const int type = std::stoi(value);
      if (GTraceRequestType_IsValid(type)) {
        request.set_reqtype(static_cast<GTraceRequestType>(type));
      } else if (!request.MergeFromString(std::string{'\x08', static_cast<char>(type & 0x7f)})) {
        return 2;
      }
    } else if (key == "module") {
      request.set_module(value);
    } else if (key == "level") {
      request.set_level(value);
    } else if (key == "mode") {
      request.set_mode(value);
    } else if (key == "size") {
      request.set_size(static_cast<uint32_t>(std::stoul(value)));
    } else if (key == "slowops") {
      request.set_slowopsmillis(std::stoull(value));
    } else {
      return 2;
    }
  }
  if (RpcThr::Initialize(1, {.processName = "tracecli", .isClient = true}) <= 0) return 3;
  RpcBindingRequest to;
  to.add_ip()->set_host(INADDR_LOOPBACK);
  to.set_port(static_cast<uint32_t>(std::stoi(argv[1])));
  to.set_flags(kBindingNotLocal);
  RpcBinding* const binding = RpcBinding::GetBindingTo(&to);
  if (binding == nullptr) return 4;
  GTraceResponse reply;
  const int err = RpcThr::SendRequest(binding, GTraceProgramId, static_cast<uint16_t>(procedure),
                                      &request, &reply);
  if (err != 0) {
    std::printf("rpc %d\n", err);
  } else {
    std::printf("status %d\nmode %s\nsize %d\nslowops %llu\nlevels", reply.status(),
                reply.mode().c_str(), reply.size(),
                static_cast<unsigned long long>(reply.slowopsmillis()));
    for (const std::string& level : reply.levels()) std::printf(" %s", level.c_str());
    std::printf("\n");
    for (const ModuleDetail& module : reply.modules()) {
      std::printf("module %s %s\n", module.name().c_str(), module.level().c_str());
    }
    std::printf("trace %zu\n%s", reply.tracedata().size(), reply.tracedata().c_str());
  }
  std::fflush(stdout);
  _exit(0);
}
