// The software verbs layer between two processes, before the transport stands on it: a peer of
// its own process listens, and this one connects to it, moves data both ways under the peer's
// checks, and meets each connection fault the transport handles.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rdma/verbs/verbs_table.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/soft_verbs/soft_verbs.h"

namespace vekt::fs {
namespace {

// SetUp adds this address to the test's network namespace, since the peer process can only listen
// on an address that exists there.
constexpr char kPeerAddress[] = "10.9.0.2";
constexpr int kPeerPort = 7471;

// The path goes to LoadRdmaLibraries, to dlopen and to the peer's command line. It must be the
// same each time, because RTLD_NOLOAD finds a library only if that very one is already loaded.
std::string Layer() { return test::BuildDir() + "/lib/libvekt_soft_verbs.so"; }

// Gives each test a fresh peer process and one unconnected id on one event channel. Tests talk to
// the peer over two paths: text lines through its standard streams, and the verbs connection that
// Connect opens. TearDown then compares created and destroyed counts on both sides, so whatever a
// test makes outside the members it has to release itself.
class SoftVerbsProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();
    // EEXIST counts as success because the address may still be there from an earlier test in the
    // same namespace.
    const int added = test::AddLocalAddress(kPeerAddress, 24);
    ASSERT_TRUE(added == 0 || added == EEXIST) << added;
    ASSERT_TRUE(LoadRdmaLibraries(Layer().c_str(), Layer().c_str()));
    // With RTLD_NOLOAD this yields the copy that LoadRdmaLibraries has just loaded, so the control
    // block reached here is the one behind the _ibv and _rdma calls. The load therefore has to
    // come first.
    void* layer = dlopen(Layer().c_str(), RTLD_NOW | RTLD_NOLOAD);
    soft_ = reinterpret_cast<test::SoftVerbsControlFunc*>(dlsym(layer, "SoftVerbsControl"))();
    fence_ = reinterpret_cast<test::SoftVerbsFenceFunc*>(dlsym(layer, "SoftVerbsFence"));
    *soft_ = test::SoftVerbsControl{.nextPort = 30000};
    // These settings follow the assignment of the whole control block, which would otherwise wipe
    // them. That assignment also resets the counters TearDown compares.
    soft_->betweenProcesses = true;
    soft_->numDevices = 1;
    soft_->devices[0] = {.ibdevPath = {},
                         .ip = ntohl(inet_addr(test::kLocalAddress)),
                         .maxQpWr = 1024,
                         .maxSge = 8,
                         .transport = 0};
    _ibv_get_device_list(nullptr);
    // The last argument is the private data the peer accepts: a connect carrying "hello" is
    // accepted, one carrying "goodbye" is rejected.
    peer_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::BuildDir() + "/bin/soft_peer", Layer(), kPeerAddress,
                                 std::to_string(kPeerPort), "hello"});
    // Blocks until the peer reports ready, so no test connects too early. The line carries the
    // address and key of a writable window and of a read-only region, as decimal numbers.
    std::istringstream ready(peer_->ReadLine());
    std::string word;
    ready >> word >> window_ >> windowKey_ >> shown_ >> shownKey_;
    ASSERT_EQ(word, "ready");
    channel_ = _rdma_create_event_channel();
    ASSERT_EQ(_rdma_create_id(channel_, &id_, nullptr, RDMA_PS_TCP), 0);
  }

  // A null soft_ means SetUp skipped or failed before the layer was loaded. The other members are
  // tested one by one, as SetUp may also have stopped later. The order matters: the queue pair
  // goes before its id and completion queue, and the channel goes after the ids that report on it.
  void TearDown() override {
    if (soft_ == nullptr) return;
    for (ibv_mr* mr : mrs_) _ibv_dereg_mr(mr);
    if (id_ != nullptr) {
      _rdma_destroy_qp(id_);
      _rdma_destroy_id(id_);
    }
    if (cq_ != nullptr) _ibv_destroy_cq(cq_);
    if (channel_ != nullptr) _rdma_destroy_event_channel(channel_);
    EXPECT_EQ(soft_->idsCreated, soft_->idsDestroyed);
    EXPECT_EQ(soft_->qpsCreated, soft_->qpsDestroyed);
    EXPECT_EQ(soft_->mrsRegistered, soft_->mrsDeregistered);
    if (peer_ != nullptr) {
      // A connection this side left without a disconnect ends on the peer's side as one.
      std::string last = Ask("quit");
      if (last == "disconnected") last = peer_->ReadLine();
      EXPECT_EQ(last, "left ids 0 qps 0 mrs 0");
      EXPECT_EQ(peer_->Wait(), 0);
    }
  }

  // Pairs one command with one line of answer. Lines the peer prints unasked, such as
  // "established", must be read before the call, or they are taken for the answer and each later
  // answer is off by one.
  std::string Ask(const std::string& line) {
    peer_->Write(line + "\n");
    return peer_->ReadLine();
  }

  // The next event on the channel, waiting on its descriptor as the transport's listener does.
  struct Event {
    // Stays -1 when Next times out or fails. Event types of the connection manager start at 0, so
    // a default of 0 would look like a resolved address.
    int type = -1;
    int status = 0;
    std::string data;
  };
  // Waits at most 20 seconds, so a missing event fails the test instead of hanging it.
  Event Next() {
    pollfd wait{.fd = channel_->fd, .events = POLLIN, .revents = 0};
    if (poll(&wait, 1, 20000) != 1) return {};
    rdma_cm_event* event = nullptr;
    if (_rdma_get_cm_event(channel_, &event) != 0) return {};
    Event got{static_cast<int>(event->event), event->status,
              std::string(static_cast<const char*>(event->param.conn.private_data),
                          event->param.conn.private_data_len)};
    // The acknowledgement frees the event together with its private data, hence the copy into
    // `got` first. Destroying an id also waits for its events to be acknowledged.
    _rdma_ack_cm_event(event);
    return got;
  }

  // Resolves the peer's address and route, makes a queue pair and connects with `data`. Returns
  // the event that ended a failed resolution, else one of type kSent.
  static constexpr int kSent = -2;
  // Needs an id that has not been resolved yet. After kSent the outcome of the connect is still to
  // come, and the caller reads it with Next.
  Event Connect(const std::string& data, int port = kPeerPort) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(kPeerAddress);
    // EXPECT is used throughout because ASSERT returns without a value and does not compile in a
    // function that returns an Event.
    EXPECT_EQ(_rdma_resolve_addr(id_, nullptr, reinterpret_cast<sockaddr*>(&to), 1000), 0);
    if (Event event = Next(); event.type != RDMA_CM_EVENT_ADDR_RESOLVED) return event;
    EXPECT_EQ(_rdma_resolve_route(id_, 1000), 0);
    if (Event event = Next(); event.type != RDMA_CM_EVENT_ROUTE_RESOLVED) return event;
    // Made only now because id_->verbs is set once the address has resolved to a device. Sends and
    // receives share this one queue, so Completion sees both kinds in the order they finish.
    cq_ = _ibv_create_cq(id_->verbs, 64, nullptr, nullptr, 0);
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = cq_;
    attr.qp_type = IBV_QPT_RC;
    EXPECT_EQ(_rdma_create_qp(id_, id_->pd, &attr), 0);
    rdma_conn_param param{};
    param.private_data = data.data();
    // The length field has 8 bits, so `data` may hold at most 255 bytes; 256 would be sent as 0.
    param.private_data_len = static_cast<uint8_t>(data.size());
    EXPECT_EQ(_rdma_connect(id_, &param), 0);
    return {.type = kSent};
  }

  // Uses the protection domain the queue pair is made in, since a key is valid only within its own
  // domain. Call it after Connect; TearDown deregisters the result.
  ibv_mr* Register(void* addr, size_t length, int access) {
    mrs_.push_back(_ibv_reg_mr(id_->pd, addr, length, access));
    return mrs_.back();
  }

  // Completions arrive on the layer's reader thread; this waits for the next one.
  ibv_wc Completion() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ibv_wc wc{};
    while (ibv_poll_cq(cq_, 1, &wc) != 1) {
      if (std::chrono::steady_clock::now() > end) return ibv_wc{.wr_id = ~0ULL};
    }
    return wc;
  }

  // The result tells only whether the request was queued; its outcome arrives through Completion.
  // For a read, `local` is the destination and its first `length` bytes are overwritten.
  int Post(ibv_wr_opcode opcode, ibv_mr* local, uint32_t length, uint64_t remote, uint32_t key,
           uint64_t wrId = 7) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(local->addr), length, local->lkey};
    ibv_send_wr wr{};
    wr.wr_id = wrId;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = opcode;
    // The queue pair is made without sq_sig_all, so a request lacking this flag would succeed
    // silently and Completion would time out.
    wr.send_flags = IBV_SEND_SIGNALED;
    // A plain send ignores both fields, and its callers pass 0.
    wr.wr.rdma.remote_addr = remote;
    wr.wr.rdma.rkey = key;
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(id_->qp, &wr, &bad);
  }

  // Offers the whole region. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  void PostReceive(ibv_mr* mr, uint64_t wrId) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(mr->addr), static_cast<uint32_t>(mr->length), mr->lkey};
    ibv_recv_wr wr{.wr_id = wrId, .next = nullptr, .sg_list = &sge, .num_sge = 1};
    ibv_recv_wr* bad = nullptr;
    ASSERT_EQ(ibv_post_recv(id_->qp, &wr, &bad), 0);
  }

  test::SoftVerbsControl* soft_ = nullptr;
  // Call it before reading memory that the peer has written through the connection.
  test::SoftVerbsFenceFunc* fence_ = nullptr;
  std::unique_ptr<test::Subprocess> peer_;
  // Addresses in the peer's process, meaningful here only as remote addresses of a request and
  // never to be dereferenced.
  uint64_t window_ = 0, shown_ = 0;
  uint32_t windowKey_ = 0, shownKey_ = 0;
  rdma_event_channel* channel_ = nullptr;
  rdma_cm_id* id_ = nullptr;
  // Connect overwrites this without destroying the old queue, so a test that connects again must
  // destroy it first.
  ibv_cq* cq_ = nullptr;
  std::vector<ibv_mr*> mrs_;
};

TEST_F(SoftVerbsProcesses, ConnectMoveBothWaysUnderThePeersChecksAndDisconnect) {
  ASSERT_EQ(Connect("hello").type, kSent);
  const Event established = Next();
  EXPECT_EQ(established.type, RDMA_CM_EVENT_ESTABLISHED);
  EXPECT_EQ(established.data, "welcome");
  EXPECT_EQ(peer_->ReadLine(), "request hello accepted");
  EXPECT_EQ(peer_->ReadLine(), "established");

  // The text is 19 bytes long, the length of the first write below. The read that follows puts its
  // 11 bytes over the start of the same buffer, so the write has to come first.
  char local[64] = "written by the test";
  char open[32] = {}, closed[32] = {}, inbox[32] = {};
  ibv_mr* mine = Register(local, sizeof(local), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* openMr = Register(open, sizeof(open), IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE);
  ibv_mr* closedMr = Register(closed, sizeof(closed), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* inboxMr = Register(inbox, sizeof(inbox), IBV_ACCESS_LOCAL_WRITE);
  struct Case {
    ibv_wr_opcode opcode;
    uint32_t length;
    uint64_t remote;
    uint32_t key;
    ibv_wc_status want;
  };
  // The window is 1 MiB and `end` is the first address past it: 8 bytes at end - 8 just fit, while
  // 9 reach one byte too far.
  const uint64_t end = window_ + (1 << 20);
  const Case cases[] = {
      {IBV_WR_RDMA_WRITE, 19, window_ + 100, windowKey_, IBV_WC_SUCCESS},
      {IBV_WR_RDMA_READ, 11, shown_, shownKey_, IBV_WC_SUCCESS},
      {IBV_WR_RDMA_WRITE, 8, shown_, shownKey_, IBV_WC_REM_ACCESS_ERR},  // Read-only there.
      {IBV_WR_RDMA_WRITE, 8, end - 8, windowKey_, IBV_WC_SUCCESS},
      {IBV_WR_RDMA_WRITE, 9, end - 8, windowKey_, IBV_WC_REM_ACCESS_ERR},       // One byte past.
      {IBV_WR_RDMA_READ, 8, window_, windowKey_ + 100, IBV_WC_REM_ACCESS_ERR},  // No such key.
      {IBV_WR_RDMA_READ, 8, window_, shownKey_, IBV_WC_REM_ACCESS_ERR},  // Another region's key.
  };
  // The cases share one connection, and a successful write follows a refused one, so this also
  // checks that an access error leaves the connection usable.
  for (const Case& c : cases) {
    ASSERT_EQ(Post(c.opcode, mine, c.length, c.remote, c.key), 0);
    const ibv_wc wc = Completion();
    EXPECT_EQ(wc.wr_id, 7u);
    EXPECT_EQ(wc.status, c.want) << c.opcode << " " << c.length;
  }
  EXPECT_EQ(Ask("show 100 19"), "written by the test");
  // The two refused reads, of 8 bytes each, would have overwritten this text had they moved
  // anything.
  EXPECT_EQ(std::string(local, 11), "shown bytes");

  // Sends fill the oldest posted receive on the other side, both ways.
  memcpy(local, "ping", 4);
  ASSERT_EQ(Post(IBV_WR_SEND, mine, 4, 0, 0), 0);
  EXPECT_EQ(Completion().status, IBV_WC_SUCCESS);
  EXPECT_EQ(Ask("received"), "got 0:ping");
  // Posted before the peer is told to send. This receive is used up by "pong", so "again" finds
  // none and the peer's send ends with the receiver-not-ready error.
  PostReceive(inboxMr, 3);
  EXPECT_EQ(Ask("send pong"), "done 0");
  const ibv_wc got = Completion();
  EXPECT_EQ(got.wr_id, 3u);
  EXPECT_EQ(got.opcode, IBV_WC_RECV);
  EXPECT_EQ(std::string(inbox, got.byte_len), "pong");
  EXPECT_EQ(Ask("send again"), "done " + std::to_string(IBV_WC_RNR_RETRY_EXC_ERR));

  // The peer's reads and writes meet this process's own registrations.
  ASSERT_EQ(Ask("fill 0 from-the-peer"), "filled");
  const auto at = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
  EXPECT_EQ(Ask("write 0 13 " + at(open) + " " + std::to_string(openMr->rkey)), "done 0");
  // The peer's answer is a line of text and does not order this thread after the one that stored
  // the bytes in `open`.
  fence_();
  EXPECT_EQ(std::string(open, 13), "from-the-peer");
  EXPECT_EQ(Ask("write 0 13 " + at(closed) + " " + std::to_string(closedMr->rkey)),
            "done " + std::to_string(IBV_WC_REM_ACCESS_ERR));
  EXPECT_EQ(Ask("read 0 4 " + at(open) + " " + std::to_string(openMr->rkey)),
            "done " + std::to_string(IBV_WC_REM_ACCESS_ERR));  // Writable, not readable.

  // After a disconnect both sides hear of it once, and work flushes.
  PostReceive(inboxMr, 4);
  ASSERT_EQ(_rdma_disconnect(id_), 0);
  EXPECT_EQ(Next().type, RDMA_CM_EVENT_DISCONNECTED);
  EXPECT_EQ(peer_->ReadLine(), "disconnected");
  const ibv_wc flushed = Completion();
  EXPECT_EQ(flushed.wr_id, 4u);
  EXPECT_EQ(flushed.status, IBV_WC_WR_FLUSH_ERR);
  // Posting after the disconnect is still accepted; the failure shows in the completion.
  ASSERT_EQ(Post(IBV_WR_RDMA_WRITE, mine, 4, window_, windowKey_), 0);
  EXPECT_EQ(Completion().status, IBV_WC_WR_FLUSH_ERR);
  // A second disconnect is refused and not counted, so the counter stays at 1.
  EXPECT_NE(_rdma_disconnect(id_), 0);
  EXPECT_EQ(soft_->disconnects, 1);
}

TEST_F(SoftVerbsProcesses, APeerDisconnectFlushesWhatIsOutstanding) {
  ASSERT_EQ(Connect("hello").type, kSent);
  ASSERT_EQ(Next().type, RDMA_CM_EVENT_ESTABLISHED);
  EXPECT_EQ(peer_->ReadLine(), "request hello accepted");
  EXPECT_EQ(peer_->ReadLine(), "established");
  char bytes[16] = {};
  ibv_mr* mr = Register(bytes, sizeof(bytes), IBV_ACCESS_LOCAL_WRITE);
  // A dropped completion is simply missing: the next request's is the next one seen.
  soft_->dropCompletions = 1;
  ASSERT_EQ(Post(IBV_WR_RDMA_WRITE, mr, 8, window_, windowKey_, 1), 0);
  ASSERT_EQ(Post(IBV_WR_RDMA_WRITE, mr, 8, window_, windowKey_, 2), 0);
  EXPECT_EQ(Completion().wr_id, 2u);

  PostReceive(mr, 5);
  // Two lines follow: the answer to the command, then the peer's own report of the event.
  EXPECT_EQ(Ask("disconnect"), "disconnecting");
  EXPECT_EQ(peer_->ReadLine(), "disconnected");
  EXPECT_EQ(Next().type, RDMA_CM_EVENT_DISCONNECTED);
  const ibv_wc flushed = Completion();
  EXPECT_EQ(flushed.wr_id, 5u);
  EXPECT_EQ(flushed.status, IBV_WC_WR_FLUSH_ERR);

  soft_->flushAll = true;
  PostReceive(mr, 6);
  EXPECT_EQ(Completion().status, IBV_WC_WR_FLUSH_ERR);
}

// Two processes on one host that connect from one address come from two ports, as through a
// connection manager: a listener that knows its peers by address and port tells them apart.
TEST_F(SoftVerbsProcesses, ConnectsOfTwoProcessesComeFromPortsOfTheirOwn) {
  // Both peers listen on the same address, so this one takes the next port, 7472.
  test::Subprocess other({test::BuildDir() + "/bin/soft_peer", Layer(), kPeerAddress,
                          std::to_string(kPeerPort + 1), "hello"});
  ASSERT_TRUE(other.ReadLine().starts_with("ready"));
  rdma_cm_id* listener = nullptr;
  ASSERT_EQ(_rdma_create_id(channel_, &listener, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = inet_addr(test::kLocalAddress);
  // The port in `here` is 0, which leaves the choice to the layer; the chosen one is read back
  // from the listener's route below.
  ASSERT_EQ(_rdma_bind_addr(listener, reinterpret_cast<sockaddr*>(&here)), 0);
  ASSERT_EQ(_rdma_listen(listener, 8), 0);
  memcpy(&here, &listener->route.addr.src_addr, sizeof(here));
  const std::string connect =
      "connect " + std::string(test::kLocalAddress) + " " + std::to_string(ntohs(here.sin_port));

  std::vector<std::string> sources;
  for (test::Subprocess* peer : {peer_.get(), &other}) {
    // Written without Ask, because the peer answers only once its connect has ended, and that
    // takes the rejection further down. Waiting for the line here would block both sides.
    peer->Write(connect + " 6869\n");
    pollfd wait{.fd = channel_->fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&wait, 1, 20000), 1);
    rdma_cm_event* event = nullptr;
    ASSERT_EQ(_rdma_get_cm_event(channel_, &event), 0);
    ASSERT_EQ(event->event, RDMA_CM_EVENT_CONNECT_REQUEST);
    // A connect request brings a new id that belongs to the test. It is read directly, not through
    // Next, whose Event does not keep the id.
    rdma_cm_id* request = event->id;
    sockaddr_in from;
    memcpy(&from, &request->route.addr.dst_addr, sizeof(from));
    // On a request the destination address is the connecting side. inet_ntoa reuses one static
    // buffer, so its text is copied at once.
    sources.push_back(std::string(inet_ntoa(from.sin_addr)) + ":" +
                      std::to_string(ntohs(from.sin_port)));
    _rdma_ack_cm_event(event);
    EXPECT_EQ(_rdma_reject(request, nullptr, 0), 0);
    _rdma_destroy_id(request);
    EXPECT_TRUE(peer->ReadLine().starts_with("ended " + std::to_string(RDMA_CM_EVENT_REJECTED)));
  }
  _rdma_destroy_id(listener);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_TRUE(sources[0].starts_with(std::string(kPeerAddress) + ":")) << sources[0];
  EXPECT_NE(sources[0], sources[1]);
  // TearDown looks after peer_ only, so the second peer is ended and checked here.
  other.Write("quit\n");
  EXPECT_EQ(other.ReadLine(), "left ids 0 qps 0 mrs 0");
  EXPECT_EQ(other.Wait(), 0);
}

// Each way a connect can fail ends in one event on the connecting id and leaves nothing behind
// on either side; the peer serves a good connect afterwards.
TEST_F(SoftVerbsProcesses, FailedConnectsEndInOneEvent) {
  // `arrange` runs just before the connect. `peerSays` is null where the peer prints nothing about
  // the attempt, since reading a line there would wait in vain.
  struct Case {
    const char* name;
    const char* data;
    int port;
    void (*arrange)(test::SoftVerbsControl*, test::Subprocess*);
    int want;
    int status;
    std::string wantData;
    const char* peerSays;
  };
  const auto none = [](test::SoftVerbsControl*, test::Subprocess*) {};
  const Case cases[] = {
      {"wrong private data", "goodbye", kPeerPort, none, RDMA_CM_EVENT_REJECTED, 28, "wrong",
       "request goodbye rejected"},
      {"short private data", "hello", kPeerPort,
       [](test::SoftVerbsControl* soft, test::Subprocess*) {
         // One connect has its private data cut to 3 bytes, so "hello" reaches the peer as "hel"
         // and is rejected like any wrong word.
         soft->shortPrivateData = 1;
         soft->shortPrivateLength = 3;
       },
       RDMA_CM_EVENT_REJECTED, 28, "wrong", "request hel rejected"},
      {"refused unseen", "hello", kPeerPort,
       [](test::SoftVerbsControl*, test::Subprocess* peer) {
         // The answer is awaited so that the peer is already refusing when the connect arrives.
         peer->Write("refuse 1\n");
         ASSERT_EQ(peer->ReadLine(), "refusing");
       },
       RDMA_CM_EVENT_REJECTED, 28, "", nullptr},
      {"nobody listening", "hello", kPeerPort + 1, none, RDMA_CM_EVENT_UNREACHABLE, -ECONNREFUSED,
       "", nullptr},
      {"connect error", "hello", kPeerPort,
       [](test::SoftVerbsControl* soft, test::Subprocess*) { soft->failConnect = 1; },
       RDMA_CM_EVENT_CONNECT_ERROR, -ETIMEDOUT, "", nullptr},
      {"route error", "hello", kPeerPort,
       [](test::SoftVerbsControl* soft, test::Subprocess*) { soft->failResolveRoute = 1; },
       RDMA_CM_EVENT_ROUTE_ERROR, -ETIMEDOUT, "", nullptr},
      {"address error", "hello", kPeerPort,
       [](test::SoftVerbsControl* soft, test::Subprocess*) { soft->failResolveAddr = 1; },
       RDMA_CM_EVENT_ADDR_ERROR, -EHOSTUNREACH, "", nullptr},
  };
  // Nothing resets the fault settings between cases: each value of 1 must be used up by its own
  // case, or the good connect at the end would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(soft_, peer_.get());
    Event event = Connect(c.data, c.port);
    // Address and route errors come back from Connect itself; the other failures follow a connect
    // that was sent and are read here.
    if (event.type == kSent) event = Next();
    EXPECT_EQ(event.type, c.want);
    EXPECT_EQ(event.status, c.status);
    EXPECT_EQ(event.data, c.wantData);
    if (c.peerSays != nullptr) {
      EXPECT_EQ(peer_->ReadLine(), c.peerSays);
    }
    // Also reached after address and route errors, where no queue pair was made, so the layer has
    // to accept an id without one.
    _rdma_destroy_qp(id_);
    _rdma_destroy_id(id_);
    if (cq_ != nullptr) _ibv_destroy_cq(cq_);
    // Cleared because the next Connect may end before it makes a queue, and the old one would then
    // be destroyed twice.
    cq_ = nullptr;
    // A used id is not resolved again; each case gets a new one, which also leaves TearDown a
    // valid id to destroy.
    ASSERT_EQ(_rdma_create_id(channel_, &id_, nullptr, RDMA_PS_TCP), 0);
  }
  ASSERT_EQ(Connect("hello").type, kSent);
  EXPECT_EQ(Next().type, RDMA_CM_EVENT_ESTABLISHED);
  EXPECT_EQ(peer_->ReadLine(), "request hello accepted");
  EXPECT_EQ(peer_->ReadLine(), "established");
}

}  // namespace
}  // namespace vekt::fs
