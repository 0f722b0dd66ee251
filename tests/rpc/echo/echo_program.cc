/*
 * Serves the echo procedures and gives tests a way into the state of an RPC thread.
 * `RequestArrived` parses the key, lets some procedures act or replace it, fetches any request
 * data and sends both back. The session key helpers go through `OnRpcThread`, which posts work to
 * a server index and blocks until it has run.
 */
#include "tests/rpc/echo/echo_program.h"

#include <memory>

#include "base/check.h"
#include "base/clock.h"
#include "base/strings.h"
#include "base/sync_wrapper.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/call_context.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

// Holds all that a reply points to, in one heap block that can outlive the handler.
struct Echo {
  Key message;
  std::string data;
  iovec iov = {};
};

void Revoke(uint32_t uid, int serverIdx) {
  SyncWrapper done;
  RpcBinding::BlacklistUsersAndCloseConnections({{uid}, {CurrentTimeMillis() + 1000}}, serverIdx,
                                                SyncWrapper::Signal, &done);
  VEKT_CHECK(done.Wait() == 0);
}

}  // namespace

void EchoProgram::RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId,
                                 uint32_t hdrLen, void* hdr) {
  auto echo = std::make_unique<Echo>();
  VEKT_CHECK(echo->message.ParseFromArray(hdr, static_cast<int>(hdrLen)));
  switch (procedureId) {
    case kStaySilent:
      return;
    case kCloseBinding:
      RpcThr::CloseBinding(r);
      // The call still has to be disposed of after its binding is closed.
      [[fallthrough]];
    case kReject:
      RpcThr::RejectCall(r, ctx);
      return;
    case kWhoAmI:
      echo->message.set_key(ctx->validCreds
                                ? StringPrintf("%u %d", ctx->creds.uid(), ctx->allowImpersonation)
                                : "nobody");
      break;
    case kSessionKey:
      echo->message.set_key(SessionKeyOf(r));
      break;
    case kAgeKeys:
      AgeSessionKeys(r->moduleIdx());
      break;
    case kBlacklistUid:
      Revoke(std::stoul(echo->message.key()), r->moduleIdx());
      break;
  }

  ReplyOptions options;
  if (ctx->dataLen != 0) {
    echo->data.resize(ctx->dataLen);
    echo->iov = {echo->data.data(), echo->data.size()};
    if (RpcThr::GetData(r, ctx, {&echo->iov, 1}) != 0) return;
    options.data = {&echo->iov, 1};
  }
  // Taken before `release` below, which leaves `echo` null.
  const Key* reply = &echo->message;
  if (procedureId == kEchoAsync) {
    options.doneCB = [](void* arg, int) { delete static_cast<Echo*>(arg); };
    // An asynchronous reply may still be reading the message and data after this method returns,
    // so ownership passes to `doneCB`.
    options.cbarg = echo.release();
  }
  RpcThr::SendReply(r, ctx, reply, options);
}

// The task is on the caller's stack, which the wait keeps alive. Calling this from the RPC thread
// itself would deadlock.
void OnRpcThread(int serverIdx, const std::function<void()>& body) {
  struct Task {
    const std::function<void()>& body;
    SyncWrapper done;
    GlobalDispatchWA wa;
  } task{body};
  const auto run = [](void* arg, int) {
    static_cast<Task*>(arg)->body();
    static_cast<Task*>(arg)->done.Signal(0);
  };
  RpcBindingInstance::Find(0, serverIdx)->Post(run, &task, 0, &task.wa);
  VEKT_CHECK(task.done.Wait() == 0);
}

std::string SessionKeyOf(RpcBinding* binding) {
  std::string key;
  OnRpcThread(binding->moduleIdx(), [&] {
    // Copies the key while on the RPC thread, so that no pointer into the binding leaves it.
    if (const std::string* current = binding->sessionKeys_.GetSessionKey()) key = *current;
  });
  return key;
}

void AgeSessionKeys(int serverIdx) {
  OnRpcThread(serverIdx, [&] {
    CallTimer& timer = RpcBindingInstance::Find(0, serverIdx)->timer();
    for (uint64_t i = 0; i < SessionKeys::kRenewalEras; ++i) timer.RunCallTimer();
  });
}

void JoinSecureCluster(bool withServerKey) {
  Security* security = Security::GetSecurityInstance();
  VEKT_CHECK(security->SetClusterOption(kSecureCluster, "secure", "true") == 0);
  security->SetParsingDone();
  Key key;
  key.set_key(std::string(32, 'S'));
  // Without the server key, `SetKey` is not called at all.
  VEKT_CHECK(!withServerKey || security->SetKey(ServerKey, key) == 0);
}

}  // namespace vekt::fs
