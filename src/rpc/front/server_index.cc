/*
 * Runs the threads of each server index and moves calls and reply completions between them. Start
 * brings up the optional reply thread, then the server thread, then the dispatch threads. An
 * incoming call goes from Dispatch to the up-call if one is set, else through calls_ to whichever
 * thread fetches it. Completions go through replies_ to the reply thread, or run on the spot where
 * there is none.
 */
#include "rpc/front/server_index.h"

#include <jni.h>

#include <chrono>
#include <cstdlib>

#include "base/check.h"
#include "base/clock.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/sync_wrapper.h"
#include "base/thread.h"
#include "rpc/binding/binding.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

constexpr int kClientPortTries = 20;
constexpr std::chrono::seconds kRetryPause(1);

// Returns the thread's JNIEnv, or null without a JVM.
void* AttachToJvm(void* jvm) {
  void* env = nullptr;
  // Without a JVM the environment stays null, by which DispatchThread later picks the plain
  // handler. Attaching as a daemon keeps these endless threads from holding up the JVM's shutdown.
  if (jvm != nullptr && static_cast<JavaVM*>(jvm)->AttachCurrentThreadAsDaemon(&env, nullptr) < 0) {
    std::exit(1);
  }
  return env;
}

}  // namespace

// One of the two callbacks must be set: with jniCB null, doneCB is called unchecked.
void ReplyCompletion::Run(void* env) const {
  if (jniCB != nullptr) {
    jniCB(env, cbarg, err);
  } else {
    doneCB(cbarg, err);
  }
}

ServerIndex& ServerIndex::Get(int serverIdx) {
  struct All {
    ServerIndex indexes[MAX_RPC_THREADS_PER_INSTANCE] = {ServerIndex(0), ServerIndex(1),
                                                         ServerIndex(2), ServerIndex(3)};
  };
  // Never destroyed, because the detached threads go on using their index until the process ends.
  static NoDestructor<All> all;
  VEKT_CHECK(serverIdx >= 0 && serverIdx < MAX_RPC_THREADS_PER_INSTANCE);
  return all->indexes[serverIdx];
}

int ServerIndex::Start(const RpcStartOptions& options) {
  std::lock_guard lock(startMutex_);
  if (started_) return options.port;
  RpcServer::SetProcessName(options.processName);

  // The reply thread comes first: the up-call may answer a call as soon as the server listens.
  void* const jvm = options.jvm;
  if (options.enableAsyncSendReply && !hasReplyThread_) {
    const int err = StartDetachedThread(ThreadName("RReply", 0), [this, jvm] { ReplyThread(jvm); });
    if (err != 0) return -err;
    hasReplyThread_ = true;
  }
  if (server() == nullptr) {
    if (const int result = StartServerThread(options); result < 0) return result;
  }
  // The counter is a member, so a start that failed here resumes where it stopped: if the third of
  // four threads fails, it stays at 2 and the next Start creates numbers 2 and 3.
  for (; numDispatchThreads_ < options.numThreads; ++numDispatchThreads_) {
    const int err = StartDetachedThread(ThreadName("RDisp", numDispatchThreads_),
                                        [this, jvm] { DispatchThread(jvm); });
    if (err != 0) return -err;
  }
  started_ = true;
  // Asks the server, since options.port may be 0 for any free port.
  return server()->ListenPort();
}

int ServerIndex::StartServerThread(const RpcStartOptions& options) {
  SyncWrapper listening;
  Thread thread;
  const int err = thread.Start(ThreadName("RpcThr", 0), [&] {
    // Copied before the signal: afterwards StartServerThread may return, and `options` and
    // `listening`, captured by reference, may be gone.
    const bool isClient = options.isClient;
    const int port = Listen(options);
    listening.Signal(port);
    if (port > 0) ServerThread(isClient);
  });
  if (err != 0) return -err;
  const int port = listening.Wait();
  if (port > 0) thread.Detach();
  return port;
}

int ServerIndex::Listen(const RpcStartOptions& options) {
  const size_t statsSize = options.ipStatsMem != nullptr ? options.ipStatsMemSize : 0;
  auto server = std::make_unique<RpcServer>(RpcServerOptions{
      .moduleIdx = serverIdx_,
      .clusterName = options.clusterName,
      .populateHostNames = options.populateHostNames,
      .myHostId = options.myHostId,
      .ipStatsMem = {options.ipStatsMem, statsSize},
  });
  if (options.forceDisableVmSplice) server->DisableVmSpliceForced();
  // Drops the programs of an earlier attempt that failed; the server they were exported to was
  // deleted when that attempt returned.
  listedPrograms_.clear();
  for (const int id : options.progIds) {
    if (id == ReservedProgramId) return -EINVAL;
    Export(listedPrograms_.emplace_back(std::make_unique<RpcProgram>(id)).get(), *server);
  }
  const int port = server->ListenOn(options.port, false, options.rdmaPort);
  // Only a listening server is published. Otherwise the unique_ptr deletes it and server() stays
  // null, so the next Start builds another.
  if (port > 0) server_.store(server.release(), std::memory_order_release);
  return port;
}

void ServerIndex::ServerThread(bool isClient) {
  // Only a client enters the loop. After 20 failures, each followed by a one-second pause, the
  // server runs without a reserved port.
  for (int tries = 0; isClient && tries < kClientPortTries; ++tries) {
    int port = 0;
    if (server()->BindToEphemeralPort(&port) == 0) {
      server()->setClientBindPort(port);
      break;
    }
    SleepFor(kRetryPause);
  }
  // Callers already count on this server, so a shortage of threads is waited out.
  for (;;) {
    const int err = server()->Run();
    VEKT_LOG("RPC server %d cannot run, error %d", serverIdx_, err);
    SleepFor(kRetryPause);
  }
}

void ServerIndex::DispatchThread(void* jvm) {
  void* const env = AttachToJvm(jvm);
  for (;;) {
    // These names bind by position, so they must follow the field order of IncomingCall.
    const auto [binding, context, programId, procedureId, msg] = FetchNewCall();
    if (env != nullptr) {
      context->program->JniRequestArrived(env, binding, context, procedureId, msg.size(),
                                          msg.data());
    } else {
      context->program->RequestArrived(binding, context, procedureId, msg.size(), msg.data());
    }
  }
}

void ServerIndex::ReplyThread(void* jvm) {
  void* const env = AttachToJvm(jvm);
  // Completions run one at a time in queue order, so a callback that blocks delays those behind
  // it.
  for (;;) replies_.Dequeue().Run(env);
}

// With process name "app", dispatch thread 2 is "appRDisp2" on index 0 and "app1RDisp2" on index
// 1.
std::string ServerIndex::ThreadName(const char* type, int number) const {
  const std::string index = serverIdx_ == 0 ? "" : std::to_string(serverIdx_);
  return StringPrintf("%s%s%s%d", RpcServer::GetProcessName().c_str(), index.c_str(), type, number);
}

// The server is a parameter because Listen exports its programs before server_ is set. The
// dispatcher is set first, so the program has it by the time the server knows the program.
void ServerIndex::Export(RpcProgram* program, RpcServer& server) {
  program->SetDispatcher(Dispatch);
  server.ExportProgram(program, GetRPCQid(server.moduleIdx()));
}

// The queued call holds only pointers: `msg` views the context's decrypted bytes, so the context
// must outlive the handling.
void ServerIndex::Dispatch(RpcBinding* binding, RpcCallContext* context) {
  const IncomingCall call = {.binding = binding,
                             .context = context,
                             .programId = static_cast<int>(context->program->programId()),
                             .procedureId = context->procedureId,
                             .msg = {context->decryptedMsg, context->decryptedMsgLen}};
  if (RpcThrUpCallFunc* upCall = upCall_) {
    upCall(binding->moduleIdx(), reinterpret_cast<uint64_t>(binding),
           reinterpret_cast<uint64_t>(context), call.programId, call.procedureId, call.msg.data(),
           static_cast<int>(call.msg.size()));
  } else {
    Get(binding->moduleIdx()).calls_.Enqueue(call);
  }
}

// Blocks until a call is queued. Several threads may wait here; each call goes to just one.
IncomingCall ServerIndex::FetchNewCall() {
  const IncomingCall call = calls_.Dequeue();
  call.context->Touch();
  return call;
}

// Without a reply thread the callback runs on the calling thread and holds it up, and a jniCB gets
// a null environment.
void ServerIndex::CompleteReply(const ReplyCompletion& completion) {
  if (hasReplyThread_) {
    replies_.Enqueue(completion);
  } else {
    completion.Run(nullptr);
  }
}

}  // namespace vekt::fs
