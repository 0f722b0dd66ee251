#include "tests/rpc/wire/fixture.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/no_destructor.h"
#include "base/sync_wrapper.h"

namespace vekt::fs {
namespace {

class TestProgram final : public RpcProgram {
 public:
  TestProgram() : RpcProgram(kProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    if (procedure == kHold) {
      std::lock_guard lock(mutex_);
      held_.push_back(ctx);
      return;
    }
    auto echo = std::make_unique<Echo>(binding, ctx);
    if (procedure > kIgnoreData ||
        !echo->message.ParseFromArray(message, static_cast<int>(length))) {
      return binding->RejectCall(ctx);
    }
    Echo* e = echo.release();
    if (procedure == kIgnoreData || ctx->dataLen > kMaxEcho) return Answer(e, 0);
    e->data.resize(ctx->dataLen);
    e->iov = {e->data.data(), e->data.size()};
    binding->GetData(ctx, 1, &e->iov, Answer, e, &e->wa);
  }

  RpcCallContext* TakeHeld() {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return nullptr;
    RpcCallContext* ctx = held_.front();
    held_.pop_front();
    return ctx;
  }

 private:
  static constexpr size_t kMaxEcho = 16 << 20;

  struct Echo {
    Echo(RpcBinding* caller, RpcCallContext* call) : binding(caller), ctx(call) {}

    RpcBinding* binding;
    RpcCallContext* ctx;
    Key message;
    std::string data;
    iovec iov = {};
    RpcWorkArea wa;
  };

  static void Finish(void* echo, int) { delete static_cast<Echo*>(echo); }

  static void Answer(void* arg, int err) {
    auto* echo = static_cast<Echo*>(arg);
    if (err != 0) return Finish(echo, err);
    echo->binding->SendReply(echo->ctx, &echo->message, 1, &echo->iov, true, Finish, echo,
                             &echo->wa);
  }

  std::mutex mutex_;
  std::deque<RpcCallContext*> held_;
};

NoDestructor<TestProgram> g_program;

testing::AssertionResult Answered(Operation& call, WireSocket& socket) {
  const WireFrame request = socket.ReadFrame();
  socket.Send(request.Reply(KeyMessage("pong")));
  const int err = call.Wait();
  if (request.message == KeyMessage("ping") && err == 0 && call.reply.key() == "pong") {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "the call ended with " << err;
}

}  // namespace

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void Operation::Done(void* arg, int err) {
  auto* operation = static_cast<Operation*>(arg);
  operation->err = err;
  operation->completedOn = GetMyQid();
  EXPECT_EQ(++operation->completions, 1);
}

int Operation::Wait() {
  if (!Eventually([this] { return done(); })) throw std::runtime_error("no completion");
  completions = 0;
  return err;
}

void Operation::Start(RpcBinding* binding, uint16_t procedure, std::string text, std::string data) {
  request.set_key(std::move(text));
  if (!data.empty()) {
    buffer = std::move(data);
    iov = {{buffer.data(), buffer.size()}};
  }
  binding->SendRequest(kProgram, procedure, &request, static_cast<int>(iov.size()), iov.data(),
                       RpcBinding::TimeoutSeconds(), &reply, Done, this, &wa);
}

int Operation::Call(RpcBinding* binding, uint16_t procedure, std::string text, std::string data) {
  iov.clear();
  Start(binding, procedure, std::move(text), std::move(data));
  return Wait();
}

void Operation::StartRead(RpcBinding* binding, RpcCallContext* ctx, size_t room) {
  constexpr size_t kPiece = 97;
  buffer.assign(room, '\0');
  iov.clear();
  for (size_t at = 0; at < room; at += kPiece)
    iov.push_back({&buffer[at], std::min(kPiece, room - at)});
  binding->GetData(ctx, static_cast<int>(iov.size()), iov.data(), Done, this, &wa);
}

void RpcTest::StartServer(RpcServerOptions options) {
  options.separateRpcThread = true;
  server_ = new RpcServer(options);
  server_->ExportProgram(g_program.get(), CpuQ_Rpc);
  const int port = server_->ListenOn(0);
  ASSERT_GT(port, 0);
  port_ = static_cast<uint16_t>(port);
  ASSERT_EQ(server_->Run(), 0);
}

void RpcTest::TearDown() {
  if (server_ == nullptr || HasFailure()) return;
  EXPECT_TRUE(Eventually([this] { return server_->bindings().contexts().counts().active == 0; }));
}

RpcBindingRequest RpcTest::Describe(uint16_t port, const std::vector<std::string>& ips,
                                    uint32_t flags, uint64_t peerId) {
  RpcBindingRequest request;
  for (const std::string& text : ips) {
    IpAddr ip;
    EXPECT_TRUE(ip.parseString(text, /*skipParseHostName=*/true));
    ip.toIPAddress(request.add_ip());
  }
  request.set_port(port);
  request.set_flags(flags);
  request.set_peerid(peerId);
  return request;
}

void RpcTest::OnRpcThread(const std::function<void()>& body) {
  struct Task {
    const std::function<void()>& body;
    SyncWrapper done;
    GlobalDispatchWA wa;
  } task{body};
  constexpr auto run = [](void* arg, int) {
    static_cast<Task*>(arg)->body();
    static_cast<Task*>(arg)->done.Signal(0);
  };
  server_->bindings().Post(run, &task, 0, &task.wa);
  EXPECT_EQ(task.done.Wait(), 0);
}

void RpcTest::PassSeconds(int seconds) {
  OnRpcThread([&] {
    for (int era = 0; era < seconds * 10; ++era) server_->bindings().timer().RunCallTimer();
  });
  OnRpcThread([] {});  // Behind the completions.
}

RpcCallContext* RpcTest::NextHeldCall() {
  RpcCallContext* ctx = nullptr;
  if (!Eventually([&] { return (ctx = g_program->TakeHeld()) != nullptr; })) {
    throw std::runtime_error("no call");
  }
  return ctx;
}

testing::AssertionResult RpcTest::CallWorks(RpcBinding* binding, WireSocket& socket) {
  Operation call;
  call.Start(binding, kEcho, "ping");
  return Answered(call, socket);
}

testing::AssertionResult RpcTest::ReconnectWorks(RpcBinding* binding, WireListener& listener) {
  Operation call;
  call.Start(binding, kEcho, "ping");
  WireSocket socket = listener.Accept();
  const testing::AssertionResult result = Answered(call, socket);
  socket.Close();
  EXPECT_TRUE(Eventually([binding] { return binding->connectState() == RpcBinding::Disconnect; }));
  return result;
}

}  // namespace vekt::fs
