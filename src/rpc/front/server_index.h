#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/front/dispatch_queue.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/program.h"

namespace vekt::fs {

class RpcServer;

// The outcome of an asynchronous reply, on its way to the caller.
struct ReplyCompletion {
  void Run(void* env) const;

  JniCallback* jniCB;
  CallbackFunc* doneCB;
  void* cbarg;
  int err;
};

// The threads of one server index of the front and the queues between them. Never destroyed.
// Thread-safe.
class ServerIndex {
 public:
  // `serverIdx` is 0 to 3.
  static ServerIndex& Get(int serverIdx);

  explicit ServerIndex(int serverIdx) : serverIdx_(serverIdx) {}

  // As RpcThr::InitializeIndex. Another try starts only what is still missing.
  [[nodiscard]] int Start(const RpcStartOptions& options);

  // Null until it listens.
  RpcServer* server() const { return server_.load(std::memory_order_acquire); }
  bool started() const { return started_; }

  // Has `server` hand the calls of `program` to the up-call or to the queue of new calls.
  static void Export(RpcProgram* program, RpcServer& server);
  static void set_upCall(RpcThrUpCallFunc* fn) { upCall_ = fn; }

  IncomingCall FetchNewCall();

  // Server thread.
  void CompleteReply(const ReplyCompletion& completion);

 private:
  static void Dispatch(RpcBinding* binding, RpcCallContext* context);

  int StartServerThread(const RpcStartOptions& options);
  int Listen(const RpcStartOptions& options);
  [[noreturn]] void ServerThread(bool isClient);
  [[noreturn]] void DispatchThread(void* jvm);
  [[noreturn]] void ReplyThread(void* jvm);
  std::string ThreadName(const char* type, int number) const;

  static inline constinit std::atomic<RpcThrUpCallFunc*> upCall_ = nullptr;

  const int serverIdx_;
  std::atomic<RpcServer*> server_ = nullptr;
  std::atomic<bool> started_ = false;
  std::atomic<bool> hasReplyThread_ = false;
  DispatchQueue<IncomingCall> calls_;
  DispatchQueue<ReplyCompletion> replies_;

  std::mutex startMutex_;  // Held for a whole start; guards the rest.
  int numDispatchThreads_ = 0;
  std::vector<std::unique_ptr<RpcProgram>> listedPrograms_;
};

}  // namespace vekt::fs
