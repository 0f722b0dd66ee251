// Requests that the server serialized itself, sent through the file table to a service on this
// host: its bytes both ways, and the refusals that send nothing.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs {
namespace {

// One request's callback, and the reply bytes handed over before it.
struct Sent {
  std::string reply;
  int copies = 0;
  bool copiedBeforeDone = false;
  int err = -1;
  int calls = 0;
  std::thread::id thread;
  std::promise<void> done;

  static void Copy(int length, void* bytes, void* arg) {
    auto* sent = static_cast<Sent*>(arg);
    sent->reply.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    ++sent->copies;
  }
  static void Done(void* arg, int err) {
    auto* sent = static_cast<Sent*>(arg);
    sent->err = err;
    sent->copiedBeforeDone = sent->copies > 0;
    sent->thread = std::this_thread::get_id();
    if (++sent->calls == 1) sent->done.set_value();
  }
};

TEST(LocalService, CarriesTheServersBytesToALocalPortAndRefusesWhatItCannotSend) {
  MiniCluster cluster({.local = true});
  ASSERT_EQ(dizFileClientCalls.fsAsyncInit(2), 0);
  uint64_t fs = 0;
  {
    Sent opened;
    dizFileClientCalls.getFS(nullptr, true, &fs, Sent::Done, &opened);
    opened.done.get_future().get();
    ASSERT_EQ(opened.err, 0);
  }
  // Another process may hold some of the file server's local ports. A peer that could not listen
  // keeps its name, so each try names another.
  uint16_t port = 5660;
  for (;; ++port) {
    ASSERT_LT(port, 5692);
    try {
      cluster.StartPeer("index" + std::to_string(port), {ProgramId::ZSIServer}, port);
      break;
    } catch (const std::exception&) {
    }
  }
  const MiniCluster::Proc echo(ProgramId::ZSIServer, 7);
  cluster.On(echo).AnswerBytes([](const auto& call) { return "echo:" + call.request; });
  const std::string request = "\x08\x2a";

  Sent sent;
  dizFileClientCalls.sendRequestToLocalService(fs, port, ProgramId::ZSIServer, 7, request.data(),
                                               static_cast<int>(request.size()), Sent::Copy, &sent,
                                               Sent::Done, &sent);
  sent.done.get_future().get();
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(sent.reply, "echo:" + request);
  EXPECT_TRUE(sent.copiedBeforeDone);
  EXPECT_NE(sent.thread, std::this_thread::get_id());
  ASSERT_EQ(cluster.Count(echo), 1u);
  EXPECT_EQ(cluster.Calls(echo)[0].request, request);

  // Refused on the caller's thread: bytes that cannot be a request, no copy callback, a stray
  // handle. Refused after the send was queued: a port that is not the file server's, a program
  // that is no local service's.
  const struct {
    const char* what;
    uint64_t fs;
    uint16_t port;
    int prog;
    const void* bytes;
    int length;
    RespCopyCallbackFunc copy;
    int err;
    bool atOnce;
  } kCases[] = {
      {"a negative length", fs, port, ProgramId::ZSIServer, request.data(), -1, Sent::Copy, EINVAL,
       true},
      {"a length without bytes", fs, port, ProgramId::ZSIServer, nullptr, 2, Sent::Copy, EINVAL,
       true},
      {"no copy callback", fs, port, ProgramId::ZSIServer, request.data(), 2, nullptr, EINVAL,
       true},
      {"a stray handle", fs + 8, port, ProgramId::ZSIServer, request.data(), 2, Sent::Copy, EBADF,
       true},
      {"a port below the file server's", fs, 5659, ProgramId::ZSIServer, request.data(), 2,
       Sent::Copy, EINVAL, false},
      {"another program", fs, port, ProgramId::FileServer, request.data(), 2, Sent::Copy, ENOTCONN,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Sent refused;
    dizFileClientCalls.sendRequestToLocalService(c.fs, c.port, c.prog, 7, c.bytes, c.length, c.copy,
                                                 &refused, Sent::Done, &refused);
    if (c.atOnce) {
      EXPECT_EQ(refused.calls, 1);
      EXPECT_EQ(refused.thread, std::this_thread::get_id());
    }
    refused.done.get_future().get();
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(refused.copies, 0);
  }
  // Without a callback there is nobody to tell: nothing is sent.
  dizFileClientCalls.sendRequestToLocalService(fs, port, ProgramId::ZSIServer, 7, request.data(),
                                               static_cast<int>(request.size()), Sent::Copy, &sent,
                                               nullptr, nullptr);
  EXPECT_EQ(cluster.Count(echo), 1u);
}

}  // namespace
}  // namespace vekt::fs
