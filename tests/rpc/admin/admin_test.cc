// The administration program of a server in this process, called over real sockets.

#include <set>

#include "base/sync_wrapper.h"
#include "proto/rpcadmin.pb.h"
#include "rdma/hooks/server_helper.h"
#include "rpc/admin/admin_server.h"
#include "rpc/admin/admin_wa.h"
#include "rpc/frame/program_ids.h"
#include "rpc/rdma_hooks.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/wire/fixture.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

constexpr uint16_t kAdmin = ProgramId::RpcAdminServer;

// Calls reach the admin program in two ways. `caller_` is a binding to the server's own port that
// does not take the in-process shortcut, for typed requests through `Call`. A raw `WireSocket` is
// for tests that need a chosen source address or a malformed body.
class Admin : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    caller_ = BindToPort(port_);
  }

  // The error of the call; the status is in `reply`.
  template <typename Reply>
  int Call(uint16_t procedure, const google::protobuf::MessageLite& request, Reply* reply) {
    // The signal and the work area live on this stack frame while the call is in flight, so the
    // method must not return before `Wait` does.
    struct {
      SyncWrapper done;
      RpcWorkArea wa;
    } call;
    // Tests pass the same reply object to several calls. Clearing it keeps a status or list of an
    // earlier call from passing for this one's.
    reply->Clear();
    caller_->SendRequest(kAdmin, procedure, &request, 0, nullptr, RpcBinding::TimeoutSeconds(),
                         reply, SyncWrapper::Signal, &call.done, &call.wa);
    return call.done.Wait();
  }

  QueryBindingsResponse Page(int start, uint32_t host = 0) {
    QueryBindingsRequest request;
    request.set_start(start);
    // Host 0 leaves the field unset, which asks for the connections of all hosts. The field is
    // signed, hence the cast of the address bits.
    if (host != 0) request.set_host(static_cast<int32_t>(host));
    QueryBindingsResponse page;
    EXPECT_EQ(Call(QueryBindingProc, request, &page), 0);
    return page;
  }

  // A connection from `from` that has made a call.
  WireSocket Visit(const char* from) {
    WireSocket socket = WireSocket::Connect(port_, kLocalAddress, from);
    RpcTraceRequest request;
    // A level of -1 reads the trace level without changing it, so a visit has no side effect on
    // the server.
    request.set_level(-1);
    socket.Send(WireFrame::Request(kAdmin, TraceLevelProc, 1, request.SerializeAsString()));
    // Waiting for the answer means that the server has taken in the connection before the test
    // lists it. The caller must keep the returned socket, as the connection lasts no longer than
    // it does.
    socket.ReadFrame();
    return socket;
  }

  RpcBinding* caller_ = nullptr;
};

uint32_t Ipv4(const char* text) {
  IpAddr ip;
  EXPECT_TRUE(ip.parseString(text, true));
  return ip.ipv4();
}

// The cases run in order against one server, and each starts from the level the last one left. A
// negative level changes nothing: -1 still answers 5, and -7 still answers 4464. An absent level
// acts as 0. The level is kept in 16 bits, so 70000 becomes 70000 - 65536 = 4464.
TEST_F(Admin, ReadsAndSetsTheTraceLevel) {
  const struct {
    std::optional<int> level;
    int answer;
  } kCases[] = {{5, 5}, {-1, 5}, {std::nullopt, 0}, {70000, 4464}, {-7, 4464}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level.value_or(-100));
    RpcTraceRequest request;
    if (c.level) request.set_level(*c.level);
    RpcTraceResponse reply;
    ASSERT_EQ(Call(TraceLevelProc, request, &reply), 0);
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(reply.level(), c.answer);
    EXPECT_EQ(server_->tracelevel(), c.answer);
  }
}

TEST_F(Admin, AnswersWhatDoesNotParseWith22AndRejectsOtherProcedures) {
  WireSocket socket = WireSocket::Connect(port_);
  for (const uint16_t procedure :
       {TraceLevelProc, QueryBindingProc, RemoveIpFromBindingProc, QueryContextProc,
        RdmaDumpServerInfoProc, RdmaListEndPointProc}) {
    SCOPED_TRACE(procedure);
    // A lone 0xff is a protobuf varint that promises another byte and ends, so no message type can
    // parse it.
    socket.Send(WireFrame::Request(kAdmin, procedure, procedure, "\xff"));
    const WireFrame reply = socket.ReadFrame();
    EXPECT_EQ(reply.header.at(kProgramProc), uint64_t{kAdmin} << 16 | procedure);
    // The body is a whole serialized message: 0x08 tags field 1 as a varint, and 0x16 is 22, which
    // is EINVAL.
    EXPECT_EQ(reply.message, std::string("\x08\x16", 2));  // status 22
  }
  for (const uint16_t procedure : {0, 4, 9}) {
    SCOPED_TRACE(procedure);
    RpcTraceResponse reply;
    // Here the refusal is the error of the call itself. For a body that does not parse, the call
    // succeeds and the status carries the error.
    EXPECT_EQ(Call(procedure, RpcTraceRequest(), &reply), ENOSYS);
  }
}

TEST_F(Admin, ListsRealConnectionsAndRemovesThoseOfOneHost) {
  SKIP_UNLESS_ISOLATED();
  WireSocket third = Visit("10.9.0.3");
  WireSocket fourth = Visit("10.9.0.4");
  const auto listed = [this](const char* host) {
    const QueryBindingsResponse page = Page(0, Ipv4(host));
    EXPECT_EQ(page.status(), 0);
    return page.connections_size();
  };

  const QueryBindingsResponse page = Page(0, Ipv4("10.9.0.3"));
  ASSERT_EQ(page.connections_size(), 1);
  const RpcConnectionInfo& info = page.connections(0);
  EXPECT_EQ(static_cast<uint32_t>(info.ip()), Ipv4("10.9.0.3"));
  EXPECT_TRUE(info.anon());
  EXPECT_GT(info.sock(), 0);
  EXPECT_EQ(info.state(), static_cast<int>(ConnectState::Connected));
  EXPECT_FALSE(page.hasmore());
  // The two visitors and `caller_` make three.
  EXPECT_GE(Page(0).connections_size(), 3);  // Ours too.

  RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(Ipv4("10.9.0.3")));
  // The two address fields disagree on purpose. The third host's connection closes and the
  // fourth's stays listed, which shows which field decides.
  removal.mutable_hostipaddr()->mutable_ipv4()->set_addr(Ipv4("10.9.0.4"));  // `host` holds.
  RemoveBindingResponse removed;
  ASSERT_EQ(Call(RemoveIpFromBindingProc, removal, &removed), 0);
  EXPECT_EQ(removed.status(), 0);
  // The far end must see the close before the listing is asked for again.
  EXPECT_TRUE(third.AwaitClose());
  EXPECT_EQ(listed("10.9.0.3"), 0);
  EXPECT_EQ(listed("10.9.0.4"), 1);
  // The same request finds nothing left to remove. The one after it names no host and gets the
  // same answer, rather than removing every connection.
  ASSERT_EQ(Call(RemoveIpFromBindingProc, removal, &removed), 0);
  EXPECT_EQ(removed.status(), ENOENT);
  ASSERT_EQ(Call(RemoveIpFromBindingProc, RemoveBindingRequest(), &removed), 0);
  EXPECT_EQ(removed.status(), ENOENT);
}

// A page has at most 1000 records, and `start` in the reply is where the next page begins. The
// bindings made here and the server's other connections fill two whole pages and part of a third.
TEST_F(Admin, PagesOfALongListingComeFromOneSnapshot) {
  const auto bindTo = [](uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      RpcBindingRequest request;
      // The highest index used is 2799, which fits in the low 16 bits, so the mask in `take`
      // recognises all of these addresses.
      request.add_ip()->set_host(0x0a140000 + i);  // 10.20.x.y, never dialled
      request.set_port(9);
      ASSERT_NE(RpcBinding::GetBindingTo(&request), nullptr);
    }
  };
  bindTo(0, 2500);
  // The clock is replaced before the first page is asked for, so that the age of the snapshot is
  // under the test's control.
  ManualClock clock;

  // A multiset keeps duplicates. A size of 2500 both here and as a plain set means that no address
  // was missed or listed twice. `records` also counts connections outside 10.20.x.y.
  std::multiset<uint32_t> seen;
  int records = 0;
  const auto take = [&](const QueryBindingsResponse& page) {
    records += page.connections_size();
    for (const RpcConnectionInfo& info : page.connections()) {
      if ((info.ip() & 0xffff0000) == 0x0a140000) seen.insert(info.ip());
    }
  };
  const QueryBindingsResponse first = Page(0);
  ASSERT_EQ(first.connections_size(), 1000);
  EXPECT_TRUE(first.hasmore());
  EXPECT_EQ(first.start(), 1000);
  take(first);
  bindTo(2500, 300);  // Not in the snapshot.

  // While a snapshot is held, a second listing from 0 is told to try again. Neither this refusal
  // nor that of a negative start disturbs the pages that follow.
  EXPECT_EQ(Page(0).status(), EAGAIN);
  EXPECT_EQ(Page(-1).status(), EINVAL);
  const QueryBindingsResponse second = Page(1000);
  EXPECT_EQ(second.connections_size(), 1000);
  EXPECT_EQ(second.start(), 2000);
  take(second);
  const QueryBindingsResponse third = Page(2000);
  EXPECT_FALSE(third.hasmore());
  EXPECT_FALSE(third.has_start());
  take(third);
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 2500u);

  // A start past the end of a held snapshot is an empty last page, not an error. EINVAL below
  // therefore means that the snapshot is gone.
  const QueryBindingsResponse beyond = Page(records + 500);
  EXPECT_EQ(beyond.status(), 0);
  EXPECT_EQ(beyond.connections_size(), 0);
  EXPECT_FALSE(beyond.hasmore());

  // The page read here, 10 ms before the limit, does not extend the snapshot's life: 20 ms later,
  // at 10 ms past the limit, it expires.
  clock.Advance(std::chrono::milliseconds(RpcAdminServer::kRetainMillis - 10));
  EXPECT_EQ(Page(1000).status(), 0);
  clock.Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(Eventually([&] { return Page(1000).status() == EINVAL; }));
  EXPECT_EQ(Page(0).connections_size(), 1000);
  // The new snapshot includes the 300 later bindings. With 2501 records before, the last page
  // would have 501 + 300 = 801. It can be asked for without reading page 1000 first.
  EXPECT_EQ(Page(2000).connections_size(), records - 2000 + 300);
}

TEST_F(Admin, ListsTheCallsBeingServed) {
  WireSocket socket = WireSocket::Connect(port_);
  socket.Send(WireFrame::Request(kProgram, kHold, 7, KeyMessage("held")));
  // The server keeps this call unanswered until the end of the test, so its context stays valid to
  // compare with.
  RpcCallContext* held = NextHeldCall();

  QueryContextsRequest request;
  QueryContextsResponse listing;
  ASSERT_EQ(Call(QueryContextProc, request, &listing), 0);
  EXPECT_EQ(listing.status(), 0);
  EXPECT_FALSE(listing.hasmore());
  // With a start of 0, the next start equals the number of contexts returned. It is set even when
  // there are no more.
  EXPECT_EQ(listing.start(), listing.contexts_size());
  // The listing gives the address of the context, which identifies the held call among the others.
  const auto found = std::ranges::find(listing.contexts(), reinterpret_cast<uintptr_t>(held),
                                       &RpcContextInfo::context);
  ASSERT_NE(found, listing.contexts().end());
  EXPECT_EQ(found->proc(), kHold);
  EXPECT_EQ(found->sock(), held->sock);
  EXPECT_EQ(found->peerport(), held->peerPort_);
  EXPECT_EQ(found->peeripaddr().ipv4().addr(), Ipv4("127.0.0.1"));
  EXPECT_FALSE(found->filename().empty());

  // The held call, then this one.
  request.set_count(1);
  ASSERT_EQ(Call(QueryContextProc, request, &listing), 0);
  ASSERT_EQ(listing.contexts_size(), 1);
  EXPECT_EQ(listing.contexts(0).context(), reinterpret_cast<uintptr_t>(held));
  EXPECT_TRUE(listing.hasmore());
  EXPECT_EQ(listing.start(), 1);
  // The second page holds the listing call itself, since it too is being served.
  request.set_start(1);
  ASSERT_EQ(Call(QueryContextProc, request, &listing), 0);
  EXPECT_EQ(listing.contexts_size(), 1);
  EXPECT_NE(listing.contexts(0).context(), reinterpret_cast<uintptr_t>(held));

  // This ends the held call, so it must come after the last use of `held`.
  held->conn->binding_->RejectCall(held);
}

// The call succeeds in all cases here, and what the hook passes to its callback becomes the status
// of the reply. Without a hook the status is EOPNOTSUPP.
TEST_F(Admin, RdmaReportsComeFromItsHooks) {
  RdmaDumpServerInfoResponse info;
  RdmaListEndPointResponse endpoints;
  ASSERT_EQ(Call(RdmaDumpServerInfoProc, RdmaDumpServerInfoRequest(), &info), 0);
  EXPECT_EQ(info.status(), EOPNOTSUPP);
  ASSERT_EQ(Call(RdmaListEndPointProc, RdmaListEndPointRequest(), &endpoints), 0);
  EXPECT_EQ(endpoints.status(), EOPNOTSUPP);

  // A transport that reports through the work area, and one without a server.
  RdmaDefaultHelper.DumpServerInfoFunc = [](RpcAdminWA* wa, CallbackFunc* cb, void* cbarg,
                                            RpcWorkArea*) {
    // Copying `verbose` into the response shows both directions at once: the hook saw the parsed
    // request, and its response reached the caller.
    wa->rdmaDumpServerInfoResp.set_isserver(wa->rdmaDumpServerInfoReq.verbose());
    cb(cbarg, 0);
  };
  RdmaDefaultHelper.ListEndPointFunc = [](RpcAdminWA*, CallbackFunc* cb, void* cbarg,
                                          RpcWorkArea*) { cb(cbarg, ENOENT); };
  RdmaDumpServerInfoRequest verbose;
  verbose.set_verbose(true);
  ASSERT_EQ(Call(RdmaDumpServerInfoProc, verbose, &info), 0);
  EXPECT_EQ(info.status(), 0);
  EXPECT_TRUE(info.isserver());
  ASSERT_EQ(Call(RdmaListEndPointProc, RdmaListEndPointRequest(), &endpoints), 0);
  EXPECT_EQ(endpoints.status(), ENOENT);
  // The helper is global to the process, so it is emptied between the stages and again at the end
  // for the tests that follow.
  RdmaDefaultHelper = {};

  // The transport's own hooks, as start-up leaves them on a host without the libraries: no
  // server to report on.
  RdmaDefaultHelper.DumpServerInfoFunc = RdmaServerHelper::DumpServerInfo;
  RdmaDefaultHelper.ListEndPointFunc = RdmaServerHelper::ListEndPoint;
  ASSERT_EQ(Call(RdmaDumpServerInfoProc, verbose, &info), 0);
  EXPECT_EQ(info.status(), ENOENT);
  ASSERT_EQ(Call(RdmaListEndPointProc, RdmaListEndPointRequest(), &endpoints), 0);
  EXPECT_EQ(endpoints.status(), ENOENT);
  RdmaDefaultHelper = {};
}

}  // namespace
}  // namespace vekt::fs
