// The software verbs layer on its own, before the transport stands on it: the checks and the
// faults that the transport's tests rely on.
#include "tests/support/soft_verbs/soft_verbs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <cstring>
#include <string>
#include <vector>

#include "rdma/verbs/verbs_table.h"
#include "tests/support/sandbox/paths.h"

namespace vekt::fs {
namespace {

// Loads the software verbs library through the transport's own loader and checks its completions,
// access checks, fault switches and connection events. The fixture joins two queue pairs on one
// device that share one completion queue, so a test posts on either side and reads both sides'
// results from a single list. A post only says that a request was taken; how it ended is read from
// its completion. The control block found with dlsym holds the device setup, the fault switches
// and the counters, which TearDown compares to find queue pairs and memory regions left behind.
constexpr uint32_t kIp = 0x0a010203;

class SoftVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string soft = vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so";
    ASSERT_TRUE(LoadRdmaLibraries(soft.c_str(), soft.c_str()));
    // RTLD_NOLOAD returns the copy already loaded by the line above, so the control block found
    // here belongs to the same library instance that the function table calls into.
    void* handle = dlopen(soft.c_str(), RTLD_NOW | RTLD_NOLOAD);
    soft_ =
        reinterpret_cast<vekt::test::SoftVerbsControlFunc*>(dlsym(handle, "SoftVerbsControl"))();
    join_ = reinterpret_cast<vekt::test::SoftVerbsJoinFunc*>(dlsym(handle, "SoftVerbsJoin"));
    ASSERT_NE(join_, nullptr);
    *soft_ = vekt::test::SoftVerbsControl{};
    // The control block lives in the library and outlasts a test, so it is reset above before the
    // device is described; otherwise counters and fault switches of an earlier test would leak
    // into this one.
    soft_->numDevices = 1;
    soft_->devices[0] = {.ip = kIp, .maxQpWr = 1024, .maxSge = 8};
    _ibv_get_device_list(nullptr);
    channel_ = _rdma_create_event_channel();
    rdma_event_channel* channel = channel_;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kIp);
    for (rdma_cm_id*& id : ids_) {
      ASSERT_EQ(_rdma_create_id(channel, &id, nullptr, RDMA_PS_TCP), 0);
      // Binding to the device's address ties the id to that device. It has to come before the
      // completion queue and the queue pairs, which use the id's verbs context and protection
      // domain.
      ASSERT_EQ(_rdma_bind_addr(id, reinterpret_cast<sockaddr*>(&address)), 0);
    }
    cq_ = _ibv_create_cq(ids_[0]->verbs, 64, nullptr, nullptr, 0);
    // sq_sig_all stays zero, so a send request asks for a completion only by carrying
    // IBV_SEND_SIGNALED.
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = cq_;
    attr.qp_type = IBV_QPT_RC;
    for (rdma_cm_id* id : ids_) ASSERT_EQ(_rdma_create_qp(id, id->pd, &attr), 0);
    // Joins the two queue pairs directly, without a connection manager handshake: what ids_[0]
    // sends arrives at ids_[1].
    join_(ids_[0]->qp, ids_[1]->qp);
  }

  // Releases in order of dependence: regions first, then queue pairs and their ids, then the
  // completion queue the pairs used, and last the channel the ids were created on.
  void TearDown() override {
    for (ibv_mr* mr : mrs_) _ibv_dereg_mr(mr);
    for (rdma_cm_id* id : ids_) {
      // An ASSERT in SetUp can stop it before both ids exist, and gtest still runs TearDown then.
      if (id == nullptr) continue;
      _rdma_destroy_qp(id);
      _rdma_destroy_id(id);
    }
    if (cq_ != nullptr) _ibv_destroy_cq(cq_);
    if (channel_ != nullptr) _rdma_destroy_event_channel(channel_);
    EXPECT_EQ(soft_->qpsCreated, soft_->qpsDestroyed);
    EXPECT_EQ(soft_->mrsRegistered, soft_->mrsDeregistered);
  }

  // The region is kept in mrs_ for TearDown, so a test must not deregister it itself. Receives on
  // ids_[1] use these keys too, although the region is registered in the domain of ids_[0].
  ibv_mr* Register(void* addr, size_t length, int access) {
    mrs_.push_back(_ibv_reg_mr(ids_[0]->pd, addr, length, access));
    return mrs_.back();
  }

  // Takes what is there without waiting, in completion order. The tests call it straight after a
  // post, so they rely on the layer finishing a request before the post returns.
  std::vector<ibv_wc> Poll() {
    std::vector<ibv_wc> all(64);
    all.resize(static_cast<size_t>(ibv_poll_cq(cq_, 64, all.data())));
    return all;
  }

  // Posts one signalled request from ids_[0], covering `length` bytes from the start of `local`.
  // The result is that of the post alone: a refused transfer still returns 0 and shows its error
  // in Poll. A plain send has no use for `remote` and `rkey`, so callers pass 0.
  int Transfer(ibv_wr_opcode opcode, ibv_mr* local, uint32_t length, uint64_t remote,
               uint32_t rkey) {
    ibv_sge sge{
        .addr = reinterpret_cast<uintptr_t>(local->addr), .length = length, .lkey = local->lkey};
    ibv_send_wr wr{};
    wr.wr_id = 7;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = remote;
    wr.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    return ibv_post_send(ids_[0]->qp, &wr, &bad);
  }

  vekt::test::SoftVerbsControl* soft_ = nullptr;
  vekt::test::SoftVerbsJoinFunc* join_ = nullptr;
  rdma_event_channel* channel_ = nullptr;
  rdma_cm_id* ids_[2] = {};
  ibv_cq* cq_ = nullptr;
  std::vector<ibv_mr*> mrs_;
};

TEST_F(SoftVerbs, SendFillsThePostedReceiveAndOnlySignalledRequestsComplete) {
  // The 12 bytes sent, the text and its terminating zero, are more than one 8-byte buffer holds:
  // "hello, p" fills `in`, and "eer" with the zero goes to `in2`.
  char out[16] = "hello, peer", in[8] = {}, in2[8] = {};
  ibv_mr* sent = Register(out, sizeof(out), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* received = Register(in, sizeof(in), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* received2 = Register(in2, sizeof(in2), IBV_ACCESS_LOCAL_WRITE);
  ibv_sge into[2] = {{reinterpret_cast<uintptr_t>(in), 8, received->lkey},
                     {reinterpret_cast<uintptr_t>(in2), 8, received2->lkey}};
  ibv_recv_wr recv{.wr_id = 9, .next = nullptr, .sg_list = into, .num_sge = 2};
  ibv_recv_wr* badRecv = nullptr;
  ASSERT_EQ(ibv_post_recv(ids_[1]->qp, &recv, &badRecv), 0);
  ASSERT_EQ(Transfer(IBV_WR_SEND, sent, 12, 0, 0), 0);
  std::vector<ibv_wc> done = Poll();
  // Both sides share the queue, so one send gives two completions, the receiver's first.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].wr_id, 9u);
  EXPECT_EQ(done[0].opcode, IBV_WC_RECV);
  EXPECT_EQ(done[0].byte_len, 12u);
  EXPECT_EQ(std::string(in, 8) + std::string(in2, 4), std::string("hello, peer", 11) + '\0');
  EXPECT_EQ(done[1].wr_id, 7u);
  EXPECT_EQ(done[1].status, IBV_WC_SUCCESS);

  // Without a posted receive the send fails; an unsignalled success leaves no completion.
  ASSERT_EQ(Transfer(IBV_WR_SEND, sent, 4, 0, 0), 0);
  // The first send used up the only posted receive.
  done = Poll();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
}

TEST_F(SoftVerbs, ReadsAndWritesAreCheckedAgainstKeyBoundsAndAccess) {
  char local[64] = "local bytes", remote[64] = "remote bytes", readOnly[64] = {};
  ibv_mr* mine = Register(local, sizeof(local), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* theirs =
      Register(remote, sizeof(remote),
               IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
  ibv_mr* shown =
      Register(readOnly, sizeof(readOnly), IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  const auto base = reinterpret_cast<uintptr_t>(remote);
  struct Case {
    ibv_wr_opcode opcode;
    uint32_t length;
    uint64_t remote;
    uint32_t rkey;
    ibv_wc_status want;
  };
  // The order matters: the first read fills `local` with the bytes that the next write sends. That
  // write ends exactly at the region's end, 59 + 5 = 64, while 59 + 6 = 65 is past it. The last
  // region lacks remote write access, so the same key refuses a write and allows a read.
  const Case cases[] = {
      {IBV_WR_RDMA_READ, 12, base, theirs->rkey, IBV_WC_SUCCESS},
      {IBV_WR_RDMA_WRITE, 5, base + 59, theirs->rkey, IBV_WC_SUCCESS},
      {IBV_WR_RDMA_WRITE, 6, base + 59, theirs->rkey, IBV_WC_REM_ACCESS_ERR},  // One byte past.
      {IBV_WR_RDMA_READ, 8, base, theirs->rkey + 100, IBV_WC_REM_ACCESS_ERR},  // No such key.
      {IBV_WR_RDMA_WRITE, 8, reinterpret_cast<uintptr_t>(readOnly), shown->rkey,
       IBV_WC_REM_ACCESS_ERR},
      {IBV_WR_RDMA_READ, 8, reinterpret_cast<uintptr_t>(readOnly), shown->rkey, IBV_WC_SUCCESS},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Transfer(c.opcode, mine, c.length, c.remote, c.rkey), 0);
    const std::vector<ibv_wc> done = Poll();
    // A refused access also gives exactly one completion, and the queue pair goes on working
    // afterwards, as the last case shows. On a real device such an error would put a reliable
    // connection into the error state.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, c.want) << c.opcode << " " << c.length;
  }
  // The read brought "remote bytes" in, and the write took its first five bytes back out.
  EXPECT_EQ(std::string(remote + 59, 5), "remot");
}

TEST_F(SoftVerbs, FaultSwitches) {
  char bytes[64] = {};
  ibv_mr* mr = Register(bytes, sizeof(bytes),
                        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
  const auto base = reinterpret_cast<uintptr_t>(bytes);
  // Key, range and access are all valid here, so the error can come only from the switch.
  soft_->failRemoteAccess = 1;
  ASSERT_EQ(Transfer(IBV_WR_RDMA_READ, mr, 8, base, mr->rkey), 0);
  EXPECT_EQ(Poll().at(0).status, IBV_WC_REM_ACCESS_ERR);

  soft_->dropCompletions = 1;
  ASSERT_EQ(Transfer(IBV_WR_RDMA_READ, mr, 8, base, mr->rkey), 0);
  EXPECT_TRUE(Poll().empty());

  // A write consumes no posted receive, yet two completions are expected: with this switch on, the
  // receive is flushed as well. That both arrive also shows that dropCompletions swallowed only
  // one.
  soft_->flushAll = true;
  ibv_sge sge{base, 8, mr->lkey};
  ibv_recv_wr recv{.wr_id = 3, .next = nullptr, .sg_list = &sge, .num_sge = 1};
  ibv_recv_wr* bad = nullptr;
  ASSERT_EQ(ibv_post_recv(ids_[1]->qp, &recv, &bad), 0);
  ASSERT_EQ(Transfer(IBV_WR_RDMA_WRITE, mr, 8, base, mr->rkey), 0);
  const std::vector<ibv_wc> flushed = Poll();
  ASSERT_EQ(flushed.size(), 2u);
  for (const ibv_wc& wc : flushed) EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
}

TEST(SoftVerbsLibraries, StandUnderTheLibrariesOwnNames) {
  const std::string dir = vekt::test::BuildDir() + "/lib/soft_verbs/";
  ASSERT_TRUE(
      LoadRdmaLibraries((dir + "libibverbs.so.1").c_str(), (dir + "librdmacm.so.1").c_str()));
  void* layer = dlopen((dir + "libibverbs.so.1").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(layer, nullptr);
  // Both entries must match what this one handle resolves, although the loader was given two
  // paths.
  EXPECT_EQ(reinterpret_cast<void*>(_ibv_get_device_list), dlsym(layer, "ibv_get_device_list"));
  EXPECT_EQ(reinterpret_cast<void*>(_rdma_connect), dlsym(layer, "rdma_connect"));
  EXPECT_NE(dlsym(layer, "SoftVerbsControl"), nullptr);
  dlclose(layer);
}

TEST_F(SoftVerbs, EventsWaitOnARealDescriptorWithTheirPrivateData) {
  auto* push = reinterpret_cast<vekt::test::SoftVerbsPushEventFunc*>(
      dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                   RTLD_NOW | RTLD_NOLOAD),
            "SoftVerbsPushEvent"));
  // The timeout of 0 makes this a look at the descriptor, never a wait.
  auto readable = [this] {
    pollfd wait{.fd = channel_->fd, .events = POLLIN, .revents = 0};
    return poll(&wait, 1, 0) == 1;
  };
  rdma_cm_event* event = nullptr;
  EXPECT_NE(_rdma_get_cm_event(channel_, &event), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(readable());
  push(channel_, RDMA_CM_EVENT_CONNECT_REQUEST, ids_[1], "hello", 5);
  push(channel_, RDMA_CM_EVENT_DISCONNECTED, ids_[1], nullptr, 0);
  EXPECT_TRUE(readable());
  ASSERT_EQ(_rdma_get_cm_event(channel_, &event), 0);
  EXPECT_EQ(event->event, RDMA_CM_EVENT_CONNECT_REQUEST);
  EXPECT_EQ(event->id, ids_[1]);
  EXPECT_EQ(std::string(static_cast<const char*>(event->param.conn.private_data),
                        event->param.conn.private_data_len),
            "hello");
  // The acknowledgement releases the event, so its private data has to be read before this.
  EXPECT_EQ(_rdma_ack_cm_event(event), 0);
  // One event is still queued, so the descriptor must stay readable until that one is taken too.
  EXPECT_TRUE(readable());
  ASSERT_EQ(_rdma_get_cm_event(channel_, &event), 0);
  EXPECT_EQ(event->event, RDMA_CM_EVENT_DISCONNECTED);
  EXPECT_EQ(_rdma_ack_cm_event(event), 0);
  EXPECT_FALSE(readable());
}

}  // namespace
}  // namespace vekt::fs
