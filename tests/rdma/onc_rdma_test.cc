// ONC RPC over RDMA on the software layer, against a client written here from RFC 8166 alone: it
// connects to an ONC server's RDMA port, sends calls with its own header encoder, and checks each
// reply with its own decoder and in its own memory. The RPC server is played by a small program
// (NFS version 3's NULL, READ and WRITE, reduced to a count and bytes) that replies through the
// hook table's ONC entries, as the RPC layer does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ip_addr.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/endpoint/request.h"
#include "rdma/hooks/server_helper.h"
#include "rdma/memory/buffer_pool.h"
#include "rdma/onc/onc_reply.h"
#include "rdma/onc/onc_request.h"
#include "rdma/onc/onc_rpc.h"
#include "rdma/server/event_channel.h"
#include "rdma/server/setup_steps.h"
#include "rdma/setup/connect_steps.h"
#include "rdma/work/work_areas.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/connection.h"
#include "rpc/onc/onc_service.h"
#include "rpc/server/call_context.h"
#include "rpc/server/program.h"
#include "rpc/server/server.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr int kIid = 24;
constexpr uint16_t kOncPort = 20050;
constexpr uint32_t kNfs = 100003;
constexpr uint32_t kNull = 0, kRead = 6, kWrite = 7, kHeld = 98, kRefused = 99;
constexpr size_t kClientMemory = 1 << 20;
constexpr size_t kServerMemory = 1 << 20;
constexpr int kReceives = 8;
constexpr size_t kInline = 4096;

void Put(std::string* out, uint32_t value) {
  const uint32_t wire = htonl(value);
  out->append(reinterpret_cast<const char*>(&wire), 4);
}

uint32_t Word(const void* at) {
  uint32_t wire;
  memcpy(&wire, at, 4);
  return ntohl(wire);
}

uint32_t Fnv(const uint8_t* bytes, size_t length) {
  uint32_t sum = 2166136261u;
  for (size_t i = 0; i < length; i++) sum = (sum ^ bytes[i]) * 16777619u;
  return sum;
}

// One buffer of the client's, as a chunk names it.
struct Segment {
  uint32_t handle;
  uint32_t length;
  uint64_t offset;
};

// A transport header of RFC 8166, version 1, as the client sends it.
struct CallHeader {
  uint32_t xid = 1;
  uint32_t vers = 1;
  uint32_t credits = kReceives;
  uint32_t type = 0;                                // RDMA_MSG.
  std::vector<std::pair<uint32_t, Segment>> reads;  // Position, segment.
  std::vector<std::vector<Segment>> writes;
  std::vector<Segment> reply;
  bool hasReply = false;

  std::string Encode() const {
    std::string out;
    for (uint32_t word : {xid, vers, credits, type}) Put(&out, word);
    const auto segment = [&out](const Segment& s) {
      for (uint32_t word : {s.handle, s.length, static_cast<uint32_t>(s.offset >> 32),
                            static_cast<uint32_t>(s.offset)}) {
        Put(&out, word);
      }
    };
    for (const auto& [position, s] : reads) {
      Put(&out, 1);
      Put(&out, position);
      segment(s);
    }
    Put(&out, 0);
    for (const std::vector<Segment>& chunk : writes) {
      Put(&out, 1);
      Put(&out, static_cast<uint32_t>(chunk.size()));
      for (const Segment& s : chunk) segment(s);
    }
    Put(&out, 0);
    Put(&out, hasReply ? 1 : 0);
    if (hasReply) {
      Put(&out, static_cast<uint32_t>(reply.size()));
      for (const Segment& s : reply) segment(s);
    }
    return out;
  }
};

// A reply's transport header as RFC 8166 reads it; `ok` is false for anything malformed.
struct ReplyHeader {
  bool ok = false;
  uint32_t xid = 0, vers = 0, credits = 0, type = 0;
  uint32_t errorCode = 0, low = 0, high = 0;
  std::vector<uint32_t> written;  // Lengths echoed in the write chunk.
  std::vector<uint32_t> replied;  // Lengths echoed in the reply chunk.
  size_t length = 0;              // Of the transport header; the RPC reply follows.

  static ReplyHeader Decode(const std::string& bytes) {
    ReplyHeader h;
    size_t at = 0;
    const auto next = [&](uint32_t* value) {
      if (at + 4 > bytes.size()) return false;
      *value = Word(bytes.data() + at);
      at += 4;
      return true;
    };
    if (!next(&h.xid) || !next(&h.vers) || !next(&h.credits) || !next(&h.type)) return h;
    if (h.type == 4) {  // RDMA_ERROR.
      if (!next(&h.errorCode)) return h;
      if (h.errorCode == 1 && (!next(&h.low) || !next(&h.high))) return h;
      h.ok = true;
      return h;
    }
    uint32_t word = 0;
    if (!next(&word) || word != 0) return h;  // A reply has no read list.
    const auto segments = [&](std::vector<uint32_t>* lengths) {
      uint32_t count = 0;
      if (!next(&count)) return false;
      for (uint32_t i = 0; i < count; i++) {
        uint32_t handle, length, high, low;
        if (!next(&handle) || !next(&length) || !next(&high) || !next(&low)) return false;
        lengths->push_back(length);
      }
      return true;
    };
    if (!next(&word)) return h;
    if (word != 0) {
      if (!segments(&h.written) || !next(&word) || word != 0) return h;
    }
    if (!next(&word)) return h;
    if (word != 0 && !segments(&h.replied)) return h;
    h.length = at;
    h.ok = true;
    return h;
  }
};

// The ONC call message: the call header with AUTH_NONE, then the arguments.
std::string OncCall(uint32_t xid, uint32_t procedure, const std::string& args) {
  std::string out;
  for (uint32_t word : {xid, 0u, 2u, kNfs, 3u, procedure, 0u, 0u, 0u, 0u}) Put(&out, word);
  return out + args;
}

// A client of its own on the software layer: one connection, its memory open to the server.
class OncClient {
 public:
  // `memory` bytes open to the server; a client whose calls carry no segments needs little.
  explicit OncClient(size_t memory = kClientMemory) : memorySize_(memory) {}
  OncClient(const OncClient&) = delete;
  OncClient& operator=(const OncClient&) = delete;
  ~OncClient() {
    if (id_ != nullptr) {
      if (connected_) _rdma_disconnect(id_);
      if (id_->qp != nullptr) _rdma_destroy_qp(id_);
      _rdma_destroy_id(id_);
    }
    for (ibv_mr* mr : {memoryMr_, buffersMr_}) {
      if (mr != nullptr) _ibv_dereg_mr(mr);
    }
    if (cq_ != nullptr) _ibv_destroy_cq(cq_);
    if (channel_ != nullptr) _rdma_destroy_event_channel(channel_);
  }

  // The event the connect ended with: RDMA_CM_EVENT_ESTABLISHED or the refusal. `ready` runs once
  // the client is set up, just before it connects.
  // the client is set up, just before it connects. A client may connect from a port of its choice.
  int Connect(
      uint16_t port, const std::function<void()>& ready = [] {}, uint16_t fromPort = 0) {
    channel_ = _rdma_create_event_channel();
    if (_rdma_create_id(channel_, &id_, nullptr, RDMA_PS_TCP) != 0) return -1;
    sockaddr_in to = InitSockAddr(kDeviceIp, port);
    sockaddr_in from = InitSockAddr(kDeviceIp, fromPort);
    if (_rdma_resolve_addr(id_, fromPort != 0 ? reinterpret_cast<sockaddr*>(&from) : nullptr,
                           reinterpret_cast<sockaddr*>(&to), 1000) != 0) {
      return -1;
    }
    if (NextEvent() != RDMA_CM_EVENT_ADDR_RESOLVED || _rdma_resolve_route(id_, 1000) != 0 ||
        NextEvent() != RDMA_CM_EVENT_ROUTE_RESOLVED) {
      return -1;
    }
    cq_ = _ibv_create_cq(id_->verbs, 256, nullptr, nullptr, 0);
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = cq_;
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = attr.cap.max_recv_wr = 64;
    attr.cap.max_send_sge = attr.cap.max_recv_sge = 4;
    if (_rdma_create_qp(id_, id_->pd, &attr) != 0) return -1;
    constexpr int kAccess =
        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
    // Zeroed in one call: the sanitizer builds leave a value-initialized array as a loop of
    // single-byte stores, which took most of a connect there, a thousand connects of one test.
    memory_ = std::make_unique_for_overwrite<uint8_t[]>(memorySize_);
    memset(memory_.get(), 0, memorySize_);
    memoryMr_ = _ibv_reg_mr(id_->pd, memory_.get(), memorySize_, kAccess);
    buffersMr_ = _ibv_reg_mr(id_->pd, buffers_, sizeof(buffers_), IBV_ACCESS_LOCAL_WRITE);
    for (int i = 0; i < kReceives; i++) PostReceive(i);
    rdma_conn_param param{};
    param.responder_resources = param.initiator_depth = 1;
    ready();
    if (_rdma_connect(id_, &param) != 0) return -1;
    const int event = NextEvent();
    connected_ = event == RDMA_CM_EVENT_ESTABLISHED;
    return event;
  }

  // Sends a call and returns the reply that came back for it; empty when none did. A call that is
  // to get no reply waits for its send alone.
  std::string Call(const std::string& message, bool replied = true) {
    memcpy(buffers_[kReceives], message.data(), message.size());
    ibv_sge sge{reinterpret_cast<uintptr_t>(buffers_[kReceives]),
                static_cast<uint32_t>(message.size()), buffersMr_->lkey};
    ibv_send_wr wr{};
    wr.wr_id = kReceives;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND;
    wr.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* bad = nullptr;
    if (ibv_post_send(id_->qp, &wr, &bad) != 0) return {};
    std::string reply;
    bool sent = false, received = false;
    const bool done = vekt::test::Eventually([&] {
      ibv_wc wc;
      while (ibv_poll_cq(cq_, 1, &wc) == 1) {
        if (wc.opcode == IBV_WC_RECV) {
          const int slot = static_cast<int>(wc.wr_id);
          if (wc.status == IBV_WC_SUCCESS) {
            fence_();
            reply.assign(reinterpret_cast<char*>(buffers_[slot]), wc.byte_len);
          }
          PostReceive(slot);
          received = true;
        } else {
          sent = true;
        }
      }
      return sent && (received || !replied);
    });
    fence_();
    return done ? reply : std::string();
  }

  // Where the server may read and write.
  Segment At(size_t offset, uint32_t length) const {
    return {memoryMr_->rkey, length, reinterpret_cast<uintptr_t>(memory_.get() + offset)};
  }
  uint8_t* memory() { return memory_.get(); }

  vekt::test::SoftVerbsFenceFunc* fence_ = nullptr;

 private:
  int NextEvent() {
    pollfd wait{channel_->fd, POLLIN, 0};
    for (int tries = 0; tries < 100; tries++) {
      rdma_cm_event* event = nullptr;
      if (_rdma_get_cm_event(channel_, &event) == 0) {
        const int type = event->event;
        _rdma_ack_cm_event(event);
        return type;
      }
      poll(&wait, 1, 100);
    }
    return -1;
  }

  void PostReceive(int slot) {
    ibv_sge sge{reinterpret_cast<uintptr_t>(buffers_[slot]), kInline, buffersMr_->lkey};
    ibv_recv_wr wr{};
    wr.wr_id = static_cast<uint64_t>(slot);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ibv_post_recv(id_->qp, &wr, &bad);
  }

  rdma_event_channel* channel_ = nullptr;
  rdma_cm_id* id_ = nullptr;
  ibv_cq* cq_ = nullptr;
  ibv_mr* memoryMr_ = nullptr;
  ibv_mr* buffersMr_ = nullptr;
  size_t memorySize_;
  std::unique_ptr<uint8_t[]> memory_;
  uint8_t buffers_[kReceives + 1][kInline] = {};  // Receives, then the send.
  bool connected_ = false;
};

// Plays the RPC server: the anonymous connections it makes for peers, and the program it runs.
// Calls arrive on the RDMA queue; replies go back through the ONC hooks from there too.
class NfsStandIn {
 public:
  static inline NfsStandIn* serving = nullptr;

  NfsStandIn() : data_(static_cast<uint8_t*>(aligned_alloc(4096, kServerMemory))) {
    for (size_t i = 0; i < kServerMemory; i++) data_[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  ~NfsStandIn() {
    for (int sock : sockets_) close(sock);
    free(data_);
  }

  uint8_t* memory() { return data_; }

  // Keeps the placeholder socket of each peer until the transport lets it go.
  static RpcConnection* MakeConnection(int sockfd, uint32_t ip, uint16_t, uint16_t, int, int) {
    std::lock_guard lock(serving->mutex_);
    serving->sockets_.insert(sockfd);
    serving->made_++;
    RpcConnection& conn = serving->connections_.emplace_back();
    conn.ip_ = IpAddr::FromIpv4(ip);
    return &conn;
  }
  static void ReleaseConnection(int sockfd, int, int) {
    std::lock_guard lock(serving->mutex_);
    if (serving->sockets_.erase(sockfd) == 1) close(sockfd);
  }

  // Peers given a connection, and those whose placeholder socket is still open.
  int made() {
    std::lock_guard lock(mutex_);
    return made_;
  }
  size_t open() {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }

  static int CallArrived(int, int, int, void* recvBuf, int recvBufLen, void* replyBuf, uint32_t,
                         uint32_t rdmaHeaderSize, void* rdmaWA) {
    return serving->Serve(static_cast<uint8_t*>(recvBuf), recvBufLen,
                          static_cast<uint8_t*>(replyBuf), rdmaHeaderSize, rdmaWA);
  }

  // Replies to the calls it held back. On the RDMA queue, where calls arrive.
  void ReplyToHeld() {
    for (Call* call : held_) Reply(call, 0);
    held_.clear();
  }

  int served() const { return served_.load(); }
  int held() const { return heldCount_.load(); }
  int lastReplyError() const { return lastReplyError_.load(); }
  int unsent() const { return unsent_.load(); }

 private:
  struct Call {
    NfsStandIn* self;
    void* wa;
    uint8_t* replyBuf;
    uint32_t headerSize;
    uint32_t xid;
    uint32_t count;
    iovec iov[2];
    std::string results;
  };

  int Serve(uint8_t* message, int length, uint8_t* replyBuf, uint32_t headerSize, void* wa) {
    if (length < 40) return -1;
    const uint32_t procedure = Word(message + 20);
    if (procedure == kRefused) return -1;
    auto* call = new Call{this, wa, replyBuf, headerSize, Word(message), 0, {}, {}};
    if (procedure == kNull) return Reply(call, 0);
    if (procedure == kHeld) {
      held_.push_back(call);
      heldCount_++;
      return 0;
    }
    call->count = length >= 44 ? Word(message + 40) : 0;
    if (procedure == kRead) {
      Put(&call->results, 0);
      Put(&call->results, call->count);
      Put(&call->results, call->count);
      return Reply(call, (call->count + 3) & ~3u);
    }
    // WRITE: the bytes follow the count inline, or the read list brings them.
    const uint32_t padded = (call->count + 3) & ~3u;
    if (static_cast<uint32_t>(length) >= 48 + padded) {
      memcpy(data_, message + 48, call->count);
      Written(call, 0);
      return 0;
    }
    call->iov[0] = {data_, padded};
    OncSendRdmaRead(wa, call->iov, 1, Written, call);
    return 0;
  }

  static void Written(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    Put(&call->results, err == 0 ? 0 : 5);
    Put(&call->results, call->count);
    Put(&call->results, Fnv(call->self->data_, call->count));
    call->self->Reply(call, 0);
  }

  // The accepted reply header and the results after the reserved bytes, then `dataLength` bytes
  // of the memory as data.
  int Reply(Call* call, uint32_t dataLength) {
    std::string header;
    for (uint32_t word : {call->xid, 1u, 0u, 0u, 0u, 0u}) Put(&header, word);
    header += call->results;
    memcpy(call->replyBuf + call->headerSize, header.data(), header.size());
    call->iov[0] = {call->replyBuf, call->headerSize + header.size()};
    call->iov[1] = {data_, dataLength};
    OncSendRdmaReply(call->wa, call->iov, dataLength != 0 ? 2 : 1, Sent, call);
    return 0;
  }

  static void Sent(void* arg, int err) {
    std::unique_ptr<Call> call(static_cast<Call*>(arg));
    call->self->lastReplyError_ = err;
    if (err != 0) call->self->unsent_++;
    call->self->served_++;
  }

  uint8_t* data_;
  std::mutex mutex_;
  std::deque<RpcConnection> connections_;  // Guarded by mutex_, as are the two below.
  std::set<int> sockets_;
  int made_ = 0;
  std::vector<Call*> held_;  // On the RDMA queue.
  std::atomic<int> heldCount_ = 0;
  std::atomic<int> served_ = 0;
  std::atomic<int> lastReplyError_ = 0;
  std::atomic<int> unsent_ = 0;
};

// Segments laid one after another over the destination iovecs, as the read and write steps do.
TEST(OncRdmaSgList, LaysSegmentsOverTheIovecsInOrder) {
  static char bytes[256];
  iovec iov[2] = {{bytes, 120}, {bytes + 120, 30}};
  const struct {
    const char* name;
    std::vector<uint32_t> segments;
    std::vector<std::vector<std::pair<size_t, uint32_t>>> pieces;  // Offset in bytes, length.
  } kCases[] = {
      {"100 then 50", {100, 50}, {{{0, 100}}, {{100, 20}, {120, 30}}}},
      {"past the iovecs", {200, 10}, {{{0, 120}, {120, 30}}, {}}},
      {"empty segment", {0, 150}, {{}, {{0, 120}, {120, 30}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RdmaWA wa;
    wa.Init();
    wa.inIov = iov;
    wa.iovLen = 2;
    int cIovec = 0;
    uint32_t offset = 0;
    for (size_t i = 0; i < c.segments.size(); i++) {
      ibv_sge sg[2] = {};
      const int n = OncRdmaPrepareSgList(&wa, sg, &cIovec, &offset, c.segments[i]);
      ASSERT_EQ(static_cast<size_t>(n), c.pieces[i].size());
      for (int k = 0; k < n; k++) {
        EXPECT_EQ(sg[k].addr, reinterpret_cast<uintptr_t>(bytes + c.pieces[i][k].first));
        EXPECT_EQ(sg[k].length, c.pieces[i][k].second);
      }
    }
  }
}

class OncRdma : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    soft_->betweenProcesses = true;
    Devices(1, 0);
    InstallRdmaSetupSteps();
    program_ = std::make_unique<NfsStandIn>();
    NfsStandIn::serving = program_.get();
    saved_ = g_OncRdmaRpc;
    g_OncRdmaRpc = {NfsStandIn::MakeConnection, NfsStandIn::CallArrived,
                    NfsStandIn::ReleaseConnection};
    const rpc_rdma_attrs attrs = {.port_type = PT_ONC,
                                  .rdmaPort = kOncPort,
                                  .rpcPort = 2049,
                                  .sq_depth = 512,
                                  .max_send_sge = 16,
                                  .rq_depth = 128,
                                  .max_recv_sge = 16,
                                  .credits = 128};
    server_ = Build(kIid, 0, 0, &kDeviceIp, 1, attrs);
    ASSERT_TRUE(server_->published);
    server_->RegisterMemory(program_->memory(), kServerMemory);
  }
  void TearDown() override {
    if (server_ != nullptr) {
      // The poller is idle once every receive posted has come back, flushed or served.
      EXPECT_TRUE(vekt::test::Eventually([&] { return Idle(); }));
    }
    SoftServers::TearDown();
    g_RdmaSetupSteps = {};
    g_OncRdmaRpc = saved_;
    NfsStandIn::serving = nullptr;
  }

  std::unique_ptr<OncClient> Connected() {
    auto client = std::make_unique<OncClient>();
    client->fence_ = fence_;
    EXPECT_EQ(client->Connect(kOncPort), RDMA_CM_EVENT_ESTABLISHED);
    return client;
  }

  bool Idle() {
    bool idle = false;
    OnQueue(kIid, [&] {
      idle =
          server_->totalSubmits == server_->totalCompletions && server_->canSchedulePollDataEventCb;
    });
    return idle;
  }

  // The connections of the server's table, read on its queue.
  std::vector<RdmaConn*> Connections() {
    std::vector<RdmaConn*> all;
    OnQueue(kIid,
            [&] { rdmaConnHashTable[kIid][0]->ForEach([&](RdmaConn* c) { all.push_back(c); }); });
    return all;
  }

  std::unique_ptr<NfsStandIn> program_;
  OncRdmaRpc saved_;
  RdmaServer* server_ = nullptr;
};

TEST_F(OncRdma, ServesCallsInlineAndThroughEveryKindOfChunk) {
  std::unique_ptr<OncClient> client = Connected();

  // NULL: the reply is inline, its header 28 bytes, the credits the 128 posted.
  CallHeader null{.xid = 11};
  std::string reply = client->Call(null.Encode() + OncCall(11, kNull, ""));
  ReplyHeader h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.xid, 11);
  EXPECT_EQ(h.vers, 1u);
  EXPECT_EQ(h.type, 0u);
  EXPECT_EQ(h.credits, 128u);
  EXPECT_EQ(h.length, 28u);
  ASSERT_EQ(reply.size(), 28u + 24u);
  EXPECT_EQ(Word(reply.data() + 28), 11u);

  // WRITE with a read list: the server pulls 6003 bytes from the client's memory; the list is
  // short by the round-up, which RFC 8166 leaves out of read chunks.
  for (size_t i = 0; i < 6003; i++) client->memory()[i] = static_cast<uint8_t>(i * 13 + 1);
  CallHeader write{.xid = 12, .reads = {{44, client->At(0, 6003)}}};
  std::string args;
  Put(&args, 6003);
  Put(&args, 6003);
  reply = client->Call(write.Encode() + OncCall(12, kWrite, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.type, 0u);
  ASSERT_EQ(reply.size(), h.length + 36);
  EXPECT_EQ(Word(reply.data() + h.length + 24), 0u);
  EXPECT_EQ(Word(reply.data() + h.length + 28), 6003u);
  EXPECT_EQ(Word(reply.data() + h.length + 32), Fnv(client->memory(), 6003));

  // A read list that covers only part of what the call writes: the rest arrives as zeros, never
  // as what the server's buffers held.
  CallHeader shortList{.xid = 15, .reads = {{44, client->At(0, 60)}}};
  args.clear();
  Put(&args, 100);
  Put(&args, 100);
  reply = client->Call(shortList.Encode() + OncCall(15, kWrite, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  std::string sent(reinterpret_cast<char*>(client->memory()), 60);
  sent.resize(100);
  EXPECT_EQ(Word(reply.data() + h.length + 32),
            Fnv(reinterpret_cast<const uint8_t*>(sent.data()), 100));

  // READ through a write chunk of three 4096-byte segments: 6000 bytes take two, written whole
  // into the client's memory, and the reply header echoes 4096 and 1904.
  memset(client->memory(), 0, 3 * 4096);
  CallHeader read{
      .xid = 13, .writes = {{client->At(0, 4096), client->At(4096, 4096), client->At(8192, 4096)}}};
  args.clear();
  Put(&args, 6000);
  reply = client->Call(read.Encode() + OncCall(13, kRead, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.type, 0u);
  EXPECT_EQ(h.length, 68u);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{4096, 1904}));
  EXPECT_EQ(reply.size(), h.length + 36);  // The RPC reply without its data.
  EXPECT_EQ(memcmp(client->memory(), program_->memory(), 6000), 0);
  EXPECT_EQ(client->memory()[6000], 0);

  // Offered both, a reply whose data went into the write chunk sends the rest inline and keeps
  // the echoed write list; a write chunk without segments is as none.
  CallHeader both{.xid = 16,
                  .writes = {{client->At(0, 4096), client->At(4096, 4096)}},
                  .reply = {client->At(8192, 1024)},
                  .hasReply = true};
  args.clear();
  Put(&args, 6000);
  reply = client->Call(both.Encode() + OncCall(16, kRead, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.type, 0u);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{4096, 1904}));
  EXPECT_TRUE(h.replied.empty());
  EXPECT_EQ(reply.size(), h.length + 36);
  EXPECT_EQ(Word(reply.data() + h.length), 16u);
  CallHeader empty{.xid = 17, .writes = {{}}};
  args.clear();
  Put(&args, 100);
  reply = client->Call(empty.Encode() + OncCall(17, kRead, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.length, 28u);
  ASSERT_EQ(reply.size(), 28u + 36 + 100);
  EXPECT_EQ(memcmp(reply.data() + 28 + 36, program_->memory(), 100), 0);

  // A reply chunk of two 1024-byte segments: 1500 bytes of RPC reply go there, the send carries
  // the 64-byte transport header alone.
  memset(client->memory(), 0, 2048);
  CallHeader chunked{
      .xid = 14, .reply = {client->At(0, 1024), client->At(1024, 1024)}, .hasReply = true};
  args.clear();
  Put(&args, 1500 - 36);
  reply = client->Call(chunked.Encode() + OncCall(14, kRead, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.type, 1u);  // RDMA_NOMSG.
  EXPECT_EQ(h.length, 64u);
  EXPECT_EQ(reply.size(), 64u);
  EXPECT_EQ(h.replied, (std::vector<uint32_t>{1024, 476}));
  EXPECT_EQ(Word(client->memory()), 14u);
  EXPECT_EQ(memcmp(client->memory() + 36, program_->memory(), 1500 - 36), 0);
  EXPECT_EQ(program_->lastReplyError(), 0);
}

TEST_F(OncRdma, RefusesWhatItCannotServeWithTheErrorOfRfc8166) {
  std::unique_ptr<OncClient> client = Connected();
  const std::string null = OncCall(1, kNull, "");
  std::string args;
  Put(&args, 5000);
  const std::string bigRead = OncCall(1, kRead, args);

  std::string overrun = CallHeader{.xid = 1}.Encode();
  overrun.resize(16);
  Put(&overrun, 0);
  Put(&overrun, 1);
  Put(&overrun, 0xFFFFFFFF);  // Segments that never arrived.
  CallHeader twoChunks{.xid = 1, .writes = {{client->At(0, 8)}, {client->At(8, 8)}}};
  CallHeader version2{.xid = 1, .vers = 2};
  CallHeader longCall{.xid = 1, .type = 1};
  const struct {
    const char* name;
    std::string message;
    uint32_t code;
  } kCases[] = {
      {"short", std::string("\0\0\0\1\0\0\0\1\0\0", 10), 2},
      {"count past the data", overrun, 2},
      {"two write chunks", twoChunks.Encode() + null, 2},
      {"version 2", version2.Encode() + null, 1},
      {"long call", longCall.Encode() + null, 2},
      {"reply too big to send", CallHeader{.xid = 1}.Encode() + bigRead, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reply = client->Call(c.message);
    const ReplyHeader h = ReplyHeader::Decode(reply);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.type, 4u);  // RDMA_ERROR.
    EXPECT_EQ(h.errorCode, c.code);
    EXPECT_EQ(h.credits, 128u);
    if (c.code == 1) {
      EXPECT_EQ(h.low, 1u);
      EXPECT_EQ(h.high, 1u);
      EXPECT_EQ(h.vers, 2u);
    }
    if (c.message.size() >= 4) {
      EXPECT_EQ(h.xid, 1u);
    }
  }
  // Only the reply too big reached the program, and it heard that its reply could not go.
  EXPECT_TRUE(vekt::test::Eventually([&] { return program_->served() == 1; }));
  EXPECT_EQ(program_->lastReplyError(), EMSGSIZE);

  // A call the program refuses is dropped, and its credit comes back.
  CallHeader refused{.xid = 2};
  client->Call(refused.Encode() + OncCall(2, kRefused, ""), /*replied=*/false);
  const std::string reply = client->Call(CallHeader{.xid = 3}.Encode() + null);
  const ReplyHeader h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.xid, 3);
  EXPECT_EQ(h.credits, 128u);
}

TEST_F(OncRdma, RefusesPeersOutsideTheSubnetsAndASecondConnectOfOnePeer) {
  setenv("VEKT_SUBNETS", "192.168.0.0/16", 1);
  {
    OncClient outside;
    outside.fence_ = fence_;
    EXPECT_EQ(outside.Connect(kOncPort), RDMA_CM_EVENT_REJECTED);
  }
  unsetenv("VEKT_SUBNETS");

  std::unique_ptr<OncClient> client = Connected();
  const std::vector<RdmaConn*> connections = Connections();
  ASSERT_EQ(connections.size(), 1u);
  // A request from the same address and port while that connection is connected.
  RdmaConnectInfo peer;
  OnQueue(kIid, [&] { peer = connections[0]->peerInfo; });
  rdma_cm_id* again = nullptr;
  ASSERT_EQ(_rdma_create_id(server_->ech->eventChannel, &again, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in from = InitSockAddr(peer.ipaddr(), 0);
  from.sin_port = static_cast<uint16_t>(peer.rdmaport());
  sockaddr_in local = InitSockAddr(kDeviceIp, kOncPort);
  memcpy(&again->route.addr.dst_addr, &from, sizeof(from));
  memcpy(&again->route.addr.src_addr, &local, sizeof(local));
  const int rejects = Counted(soft_->rejects);
  auto* push = reinterpret_cast<vekt::test::SoftVerbsPushEventFunc*>(
      dlsym(dlopen((vekt::test::BuildDir() + "/lib/libvekt_soft_verbs.so").c_str(),
                   RTLD_NOW | RTLD_NOLOAD),
            "SoftVerbsPushEvent"));
  push(server_->ech->eventChannel, RDMA_CM_EVENT_CONNECT_REQUEST, again, nullptr, 0);
  EXPECT_TRUE(vekt::test::Eventually([&] { return Counted(soft_->rejects) == rejects + 1; }));
  EXPECT_EQ(Connections().size(), 1u);

  // The first connection still serves.
  const ReplyHeader h =
      ReplyHeader::Decode(client->Call(CallHeader{.xid = 5}.Encode() + OncCall(5, kNull, "")));
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.type, 0u);
}

TEST_F(OncRdma, ARequestThatFailsPartWayIsRejectedAndHoldsNothing) {
  for (int* failure : {&soft_->failCreateQp, &soft_->failRegMr}) {
    OncClient client;
    client.fence_ = fence_;
    EXPECT_EQ(client.Connect(kOncPort, [failure] { *failure = 1; }), RDMA_CM_EVENT_REJECTED);
  }
  // Nothing of the two is left: no record, endpoint, queue pair, registration or placeholder.
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(RdmaEndPointCount(server_), 0u);
  EXPECT_EQ(program_->made(), 2);
  EXPECT_EQ(program_->open(), 0u);
  EXPECT_TRUE(vekt::test::Eventually(
      [&] { return Counted(soft_->qpsCreated) - Counted(soft_->qpsDestroyed) == 1; }));
  // And the server still serves.
  std::unique_ptr<OncClient> client = Connected();
  EXPECT_TRUE(ReplyHeader::Decode(client->Call(CallHeader{}.Encode() + OncCall(1, kNull, ""))).ok);
}

// An idle connection keeps its receives posted for good: the poller arms the completion queue and
// stops rather than spin, and the next call wakes it.
TEST_F(OncRdma, AnIdleConnectionLeavesThePollerWaitingForTheDevice) {
  std::unique_ptr<OncClient> client = Connected();
  for (uint32_t xid : {1u, 2u}) {
    SCOPED_TRACE(xid);
    EXPECT_TRUE(vekt::test::Eventually([&] {
      bool waiting = false;
      OnQueue(kIid, [&] {
        waiting = server_->cqWait.load() == RdmaServer::kCqArmed &&
                  server_->canSchedulePollDataEventCb &&
                  server_->totalSubmits != server_->totalCompletions;
      });
      return waiting;
    }));
    EXPECT_GT(Counted(soft_->cqArms), 0);
    const ReplyHeader h = ReplyHeader::Decode(
        client->Call(CallHeader{.xid = xid}.Encode() + OncCall(xid, kNull, "")));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.xid, xid);
    EXPECT_GT(Counted(soft_->cqEventsTaken), 0);
    EXPECT_EQ(Counted(soft_->cqEventsTaken), Counted(soft_->cqEventsAcked));
  }
}

// Clients that connect, call and go, a thousand times from one port, leaving calls in flight and
// calls with the program: every record goes with its last call, and at the end the server holds
// no more than before the first.
TEST_F(OncRdma, ConnectionsThatComeAndGoGiveEverythingBack) {
  constexpr int kCycles = 1000;
  constexpr uint16_t kClientPort = 31000;
  const int ids = Counted(soft_->idsCreated) - Counted(soft_->idsDestroyed);
  const int qps = Counted(soft_->qpsCreated) - Counted(soft_->qpsDestroyed);
  const int mrs = Counted(soft_->mrsRegistered) - Counted(soft_->mrsDeregistered);
  for (int round = 0; round < kCycles; round++) {
    SCOPED_TRACE(round);
    // Its calls carry no segments: a page of memory, which the sanitizer builds set up and take
    // down far faster than a client's usual megabyte, a thousand times over.
    auto client = std::make_unique<OncClient>(4096);
    client->fence_ = fence_;
    ASSERT_EQ(client->Connect(
                  kOncPort, [] {}, kClientPort),
              RDMA_CM_EVENT_ESTABLISHED);
    const ReplyHeader h =
        ReplyHeader::Decode(client->Call(CallHeader{.xid = 7}.Encode() + OncCall(7, kNull, "")));
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(h.credits, 128u);
    // A call that stays with the program, and two whose replies may or may not have gone when
    // the client goes.
    client->Call(CallHeader{.xid = 8}.Encode() + OncCall(8, kHeld, ""), /*replied=*/false);
    client->Call(CallHeader{.xid = 9}.Encode() + OncCall(9, kNull, ""), /*replied=*/false);
    client->Call(CallHeader{.xid = 10}.Encode() + OncCall(10, kNull, ""), /*replied=*/false);
    ASSERT_TRUE(vekt::test::Eventually([&] { return program_->held() == round + 1; }));
    client.reset();
    // The server has seen the client go before it comes back from the same port; each side
    // counts the disconnect.
    ASSERT_TRUE(
        vekt::test::Eventually([&] { return Counted(soft_->disconnects) == 2 * (round + 1); }));
    // Most gone records wait for a call of theirs for a while, some for a reconnect or two.
    if (round % 3 != 0) OnQueue(kIid, [&] { program_->ReplyToHeld(); });
  }
  OnQueue(kIid, [&] { program_->ReplyToHeld(); });
  // The replies of the held calls find their connections gone: nothing is sent, and the program
  // hears so.
  EXPECT_TRUE(vekt::test::Eventually([&] { return program_->unsent() >= kCycles; }));
  EXPECT_TRUE(vekt::test::Eventually([&] {
    return Idle() && RdmaEndPointCount(server_) == 0 &&
           Counted(soft_->idsCreated) - Counted(soft_->idsDestroyed) == ids &&
           Counted(soft_->qpsCreated) - Counted(soft_->qpsDestroyed) == qps;
  }));
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(Counted(soft_->mrsRegistered) - Counted(soft_->mrsDeregistered), mrs);
  EXPECT_EQ(program_->made(), kCycles);
  EXPECT_EQ(program_->open(), 0u);
  bool allBack = true;
  OnQueue(kIid, [&] {
    for (RdmaBufferPool* pool : server_->pools.rdmaBufferPools) {
      if (pool != nullptr) allBack = allBack && pool->isAllRdmaBuffersFreed() && !pool->attached;
    }
  });
  EXPECT_TRUE(allBack);
}

// The same calls through the RPC server itself: its ONC port with an RDMA port, its anonymous
// bindings for ONC peers, and a program that lays its replies out in the call's reply buffer and
// reads a WRITE's data through its binding, as the NFS gateway does.
class NfsProgram final : public RpcProgram {
 public:
  NfsProgram() : RpcProgram(kNfs), data_(static_cast<uint8_t*>(aligned_alloc(4096, 1 << 16))) {}
  ~NfsProgram() override { free(data_); }

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    arrived++;
    auto* call = new Call{binding, ctx, Word(message)};
    if (hold) {
      held = call;
      return;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    if (procedure == kWrite && length >= 48) {
      call->count = Word(bytes + 40);
      call->iov = {data_, (call->count + 3) & ~size_t{3}};
      return binding->GetData(ctx, 1, &call->iov, Written, call, &call->wa);
    }
    Reply(call, "");
  }

  uint8_t* memory() { return data_; }
  std::atomic<int> arrived = 0;
  std::atomic<int> replied = 0;
  std::atomic<int> lastError = 0;
  // Calls that arrive while `hold` is set are kept unanswered, the last in `held`.
  std::atomic<bool> hold = false;
  struct Call;
  std::atomic<Call*> held = nullptr;

  // Answers the held call, on the RPC thread.
  void AnswerHeld(RpcServer& server) {
    struct Answer {
      Call* call;
      GlobalDispatchWA wa;
    };
    auto* answer = new Answer{held.exchange(nullptr)};
    server.bindings().Post(
        [](void* arg, int) {
          std::unique_ptr<Answer> done(static_cast<Answer*>(arg));
          Reply(done->call, "");
        },
        answer, 0, &answer->wa);
  }

  struct Call {
    RpcBinding* binding;
    RpcCallContext* ctx;
    uint32_t xid;
    uint32_t count = 0;
    iovec iov = {};
    RpcWorkArea wa;
  };

 private:
  static void Written(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    std::string results;
    Put(&results, err == 0 ? 0 : 5);
    Put(&results, call->count);
    Put(&results, Fnv(static_cast<uint8_t*>(call->iov.iov_base), call->count));
    Reply(call, results);
  }

  static void Reply(Call* call, const std::string& results) {
    std::string header;
    for (uint32_t word : {call->xid, 1u, 0u, 0u, 0u, 0u}) Put(&header, word);
    header += results;
    auto* buffer = static_cast<uint8_t*>(call->ctx->replyBuf);
    memcpy(buffer + call->ctx->rdmaHeaderSize, header.data(), header.size());
    call->iov = {buffer, call->ctx->rdmaHeaderSize + header.size()};
    call->binding->SendONCReply(call->ctx, 1, &call->iov, Sent, call, &call->wa);
  }

  static void Sent(void* arg, int err) {
    std::unique_ptr<Call> call(static_cast<Call*>(arg));
    g_program->lastError = err;
    g_program->replied++;
  }

 public:
  static inline NfsProgram* g_program = nullptr;

 private:
  uint8_t* data_;
};

class OncRdmaServer : public SoftServers {
 protected:
  void SetUp() override {
    SoftServers::SetUp();
    if (IsSkipped()) return;
    soft_->betweenProcesses = true;
    Devices(1, 0);
    InstallRdmaSetupSteps();
    // The server never goes, so neither does what it serves.
    program_ = new NfsProgram();
    NfsProgram::g_program = program_;
    // Servers are never destroyed once they listen.
    server_ = new RpcServer({.separateRpcThread = true});
    server_->ExportProgram(program_, CpuQ_Rpc);
    // No port of its own: calls that the RDMA thread hands it must wake its thread all the same.
    RdmaHelper& hooks = RdmaDefaultHelper;
    hooks.InitRdmaServerFunc = RdmaServerHelper::InitRdmaServer;
    hooks.GetRdmaServerFunc = RdmaServerHelper::GetRdmaServer;
    hooks.OncSendRdmaReplyFunc = RdmaServerHelper::OncSendRdmaReply;
    hooks.OncSendRdmaReadFunc = RdmaServerHelper::OncSendRdmaRead;
    hooks.OncSendRdmaErrReplyFunc = RdmaServerHelper::OncSendRdmaErrReply;
    ASSERT_GT(server_->onc().ListenONC(0, kOncPort), 0);
    ASSERT_EQ(server_->Run(), 0);
    rdma_ = g_RdmaServer[server_->iid()][0];
    ASSERT_NE(rdma_, nullptr);
    rdma_->RegisterMemory(program_->memory(), 1 << 16);
  }
  void TearDown() override {
    if (rdma_ != nullptr) {
      EXPECT_TRUE(vekt::test::Eventually([&] {
        bool idle = false;
        OnQueue(rdma_->iid, [&] { idle = rdma_->totalSubmits == rdma_->totalCompletions; });
        return idle;
      }));
      // The RPC server stays; its transport's server goes, so that nothing of the layer is left.
      delete rdma_;
    }
    SoftServers::TearDown();
    g_RdmaSetupSteps = {};
  }

  NfsProgram* program_ = nullptr;
  RpcServer* server_ = nullptr;
  RdmaServer* rdma_ = nullptr;
};

// The local sockets the process has open: the placeholder by which the RPC server knows an ONC
// peer is one, and nothing else of the server or the layer is.
size_t OpenLocalSockets() {
  std::set<std::string> local;
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 7 && fields >> field; i++) {
    }
    local.insert("socket:[" + field + "]");
  }
  size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    open += local.count(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return open;
}

TEST_F(OncRdmaServer, ServesAnOncProgramOverRdma) {
  const size_t sockets = OpenLocalSockets();
  auto owned = std::make_unique<OncClient>();
  OncClient& client = *owned;
  client.fence_ = fence_;
  ASSERT_EQ(client.Connect(kOncPort), RDMA_CM_EVENT_ESTABLISHED);
  EXPECT_EQ(OpenLocalSockets(), sockets + 1);

  std::string reply = client.Call(CallHeader{.xid = 21}.Encode() + OncCall(21, kNull, ""));
  ReplyHeader h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.type, 0u);
  EXPECT_EQ(h.credits, 128u);
  ASSERT_EQ(reply.size(), 28u + 24u);
  EXPECT_EQ(Word(reply.data() + 28), 21u);

  for (size_t i = 0; i < 5000; i++) client.memory()[i] = static_cast<uint8_t>(i * 31 + 7);
  CallHeader write{.xid = 22, .reads = {{44, client.At(0, 5000)}}};
  std::string args;
  Put(&args, 5000);
  Put(&args, 5000);
  reply = client.Call(write.Encode() + OncCall(22, kWrite, args));
  h = ReplyHeader::Decode(reply);
  ASSERT_TRUE(h.ok);
  ASSERT_EQ(reply.size(), h.length + 36);
  EXPECT_EQ(Word(reply.data() + h.length), 22u);
  EXPECT_EQ(Word(reply.data() + h.length + 24), 0u);
  EXPECT_EQ(Word(reply.data() + h.length + 32), Fnv(client.memory(), 5000));
  EXPECT_TRUE(vekt::test::Eventually([&] { return program_->replied == 2; }));
  EXPECT_EQ(program_->lastError, 0);

  // Once the client has gone, the server holds nothing of it: no endpoint, and no placeholder.
  owned.reset();
  EXPECT_TRUE(vekt::test::Eventually([&] { return RdmaEndPointCount(rdma_) == 0; }));
  EXPECT_TRUE(vekt::test::Eventually([&] { return OpenLocalSockets() == sockets; }));
}

// The transport's answer to a reply, as it gives it: the RPC layer passes it on to the program
// from the RPC thread, after the transport is done with the call.
struct TransportAnswer {
  static constexpr int kNone = -12345;
  static inline std::atomic<int> err = kNone;
  static inline CallbackFunc* passOn = nullptr;
  static inline void* passOnArg = nullptr;

  static void SendReply(void* rdmaWA, iovec* iov, int iovLen, CallbackFunc* done, void* arg) {
    passOn = done;
    passOnArg = arg;
    RdmaServerHelper::OncSendRdmaReply(rdmaWA, iov, iovLen, Answered, nullptr);
  }
  static void Answered(void*, int error) {
    err = error;
    passOn(passOnArg, error);
  }
};

// A call that the program still holds keeps the transport's server from going until it is
// answered: the answer lands in the call's reply buffer and its connection's records.
TEST_F(OncRdmaServer, TeardownWaitsForACallThatTheProgramHolds) {
  TransportAnswer::err = TransportAnswer::kNone;
  RdmaDefaultHelper.OncSendRdmaReplyFunc = TransportAnswer::SendReply;
  auto client = std::make_unique<OncClient>();
  client->fence_ = fence_;
  ASSERT_EQ(client->Connect(kOncPort), RDMA_CM_EVENT_ESTABLISHED);
  program_->hold = true;
  client->Call(CallHeader{.xid = 31}.Encode() + OncCall(31, kNull, ""), /*replied=*/false);
  ASSERT_TRUE(vekt::test::Eventually([&] { return program_->held.load() != nullptr; }));
  client.reset();

  RdmaServer* going = std::exchange(rdma_, nullptr);
  std::thread teardown([going] { delete going; });
  // Answered only once the destruction waits for it.
  EXPECT_TRUE(vekt::test::Eventually([&] {
    bool waiting = false;
    OnQueue(going->iid, [&] { waiting = going->oncCallsEnded != nullptr; });
    return waiting;
  }));
  program_->AnswerHeld(*server_);
  teardown.join();
  // Answered, with an error, before the destruction ended; the program hears of it afterwards.
  EXPECT_NE(TransportAnswer::err, TransportAnswer::kNone);
  EXPECT_NE(TransportAnswer::err, 0);
  EXPECT_TRUE(vekt::test::Eventually([&] { return program_->replied == 1; }));
  EXPECT_EQ(program_->lastError, TransportAnswer::err);
}

// Once its destruction has begun, the transport hands the program no new call: it drops one that
// arrives, and waits only for the calls it handed on before.
TEST_F(OncRdmaServer, ACallThatArrivesOnceTeardownHasBegunIsDropped) {
  auto client = std::make_unique<OncClient>();
  client->fence_ = fence_;
  ASSERT_EQ(client->Connect(kOncPort), RDMA_CM_EVENT_ESTABLISHED);
  program_->hold = true;
  client->Call(CallHeader{.xid = 41}.Encode() + OncCall(41, kNull, ""), /*replied=*/false);
  ASSERT_TRUE(vekt::test::Eventually([&] { return program_->held.load() != nullptr; }));

  RdmaServer* going = std::exchange(rdma_, nullptr);
  std::thread teardown([going] { delete going; });
  ASSERT_TRUE(vekt::test::Eventually([&] {
    bool waiting = false;
    OnQueue(going->iid, [&] { waiting = going->oncCallsEnded != nullptr; });
    return waiting;
  }));
  // A call that the program would answer at once; the transport has its receive back.
  program_->hold = false;
  uint64_t completions = 0;
  OnQueue(going->iid, [&] { completions = going->totalCompletions; });
  client->Call(CallHeader{.xid = 42}.Encode() + OncCall(42, kNull, ""), /*replied=*/false);
  EXPECT_TRUE(vekt::test::Eventually([&] {
    bool received = false;
    OnQueue(going->iid, [&] { received = going->totalCompletions > completions; });
    return received;
  }));
  program_->AnswerHeld(*server_);
  teardown.join();
  client.reset();
  EXPECT_EQ(program_->arrived, 1);
  EXPECT_TRUE(vekt::test::Eventually([&] { return program_->replied >= 1; }));
  EXPECT_EQ(program_->replied, 1);
}

}  // namespace
}  // namespace vekt::fs
