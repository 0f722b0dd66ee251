// A call served by Java threads through the natives, against the same call served in C++.

#include <string>

#include "base/check.h"
#include "bench/support/compare.h"
#include "proto/common.pb.h"
#include "rpc/front/rpc_thr.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

void StartClient() {
  // Both server functions call this before they bind, so whichever benchmark runs first does the
  // set-up, and the check keeps it from being repeated while server threads are counted.
  if (RpcThr::numRpcThrServers() == 0) VEKT_CHECK(RpcThr::Initialize(1, {.isClient = true}) > 0);
}

RpcBinding* JavaServer() {
  // The library may enter a benchmark function several times while it settles on an iteration
  // count; the static keeps that to one Java process and one binding.
  static RpcBinding* binding = [] {
    StartClient();
    auto* java = new test::Subprocess({JAVA_PROGRAM, "-Dvekt.natives=" JNI_NATIVES, "-cp",
                                       JNI_HARNESS_JAR, "com.vekt.fs.jni.JniHarness", "serve"});
    // The harness's first output line must be its port alone, as std::stoi throws on text that
    // does not start with a number.
    return BindToPort(static_cast<uint16_t>(std::stoi(java->ReadLine())));
  }();
  return binding;
}

RpcBinding* CppServer() {
  static RpcBinding* binding = [] {
    StartClient();
    return (new EchoPeer())->Bind();
  }();
  return binding;
}

void Call(benchmark::State& state, RpcBinding* binding) {
  Key request, reply;
  request.set_key(std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    // Request and reply are built once and reused, so the loop times only the call.
    VEKT_CHECK(RpcThr::SendRequest(binding, kEchoProgram, kEcho, &request, &reply) == 0);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ServedByJava(benchmark::State& state) { Call(state, JavaServer()); }
void BM_ServedByCpp(benchmark::State& state) { Call(state, CppServer()); }

// 64 << 10 is 65536, the number that the comparison names below must spell out.
BENCHMARK(BM_ServedByJava)->Arg(100)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_ServedByCpp)->Arg(100)->Arg(64 << 10)->UseRealTime();

// No target is set: the Java side pays a thread hand-off and a copy of each request.
const Comparison kSmall("100-byte call served by Java vs C++", "BM_ServedByJava/100/real_time",
                        "BM_ServedByCpp/100/real_time", 0);
const Comparison kLarge("64 KiB call served by Java vs C++", "BM_ServedByJava/65536/real_time",
                        "BM_ServedByCpp/65536/real_time", 0);

}  // namespace
}  // namespace vekt::bench
