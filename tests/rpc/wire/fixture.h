#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "tests/rpc/wire/wire_peer.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {

using namespace vekt::test;

inline constexpr uint16_t kProgram = 667;

// What the served program does with a call. All messages are `Key`s.
enum TestProc : uint16_t {
  kEcho = 1,    // Sends the message and the data back.
  kIgnoreData,  // Sends the message back.
  kRefuse,
  kHold,  // Leaves the call to the test: see NextHeldCall.
};

// False if `done` does not come true in a reasonable time.
bool Eventually(const std::function<bool()>& done);

// One asynchronous operation of a binding. Fails the test if it completes twice.
struct Operation {
  static void Done(void* operation, int err);

  bool done() const { return completions > 0; }

  // Returns the outcome, and is then ready for another operation.
  int Wait();

  void Start(RpcBinding* binding, uint16_t procedure, std::string text, std::string data = "");
  int Call(RpcBinding* binding, uint16_t procedure, std::string text, std::string data = "");

  // Reads the data of `ctx` into `buffer`, through many small pieces of it.
  void StartRead(RpcBinding* binding, RpcCallContext* ctx, size_t room);

  RpcWorkArea wa;
  Key request;
  Key reply;
  std::string buffer;
  std::vector<iovec> iov;
  int err = 0;
  uint32_t completedOn = 0;  // A queue.
  std::atomic<int> completions = 0;
};

// An RPC server in this process, which serves kProgram. It must end with no context in use.
class RpcTest : public testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void TearDown() override;
  void StartServer(RpcServerOptions options);

  static RpcBindingRequest Describe(uint16_t port,
                                    const std::vector<std::string>& ips = {"127.0.0.1"},
                                    uint32_t flags = 0, uint64_t peerId = 0);
  static RpcBinding* Bind(const RpcBindingRequest& request) {
    return RpcBinding::GetBindingTo(&request);
  }

  void OnRpcThread(const std::function<void()>& body);

  // Moves the call timer alone.
  void PassSeconds(int seconds);

  RpcCallContext* NextHeldCall();

  // Whether a call on `binding` arrives on `socket` and gets its reply.
  static testing::AssertionResult CallWorks(RpcBinding* binding, WireSocket& socket);
  static testing::AssertionResult ReconnectWorks(RpcBinding* binding, WireListener& listener);

  RpcServer* server_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace vekt::fs
