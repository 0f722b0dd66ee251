#include "minicluster/node/rdma_side.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/dispatch_wa.h"
#include "proto/rdma.pb.h"
#include "rpc/admin/admin_wa.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/connection.h"
#include "rpc/rdma_hooks.h"

namespace vekt::fs::minicluster {
namespace {

// The functions of the layer that this side calls. Posting, polling and arming go through the
// device's own table, as the verbs headers do.
struct Verbs {
  decltype(&::ibv_get_device_list) getDeviceList;
  decltype(&::rdma_create_event_channel) createEventChannel;
  decltype(&::rdma_create_id) createId;
  decltype(&::rdma_bind_addr) bindAddr;
  decltype(&::rdma_listen) listen;
  decltype(&::rdma_get_cm_event) getEvent;
  decltype(&::rdma_ack_cm_event) ackEvent;
  decltype(&::rdma_create_qp) createQp;
  decltype(&::rdma_destroy_qp) destroyQp;
  decltype(&::rdma_accept) accept;
  decltype(&::rdma_reject) reject;
  decltype(&::rdma_disconnect) disconnect;
  decltype(&::rdma_destroy_id) destroyId;
  decltype(&::ibv_create_comp_channel) createCompChannel;
  decltype(&::ibv_create_cq) createCq;
  decltype(&::ibv_get_cq_event) getCqEvent;
  decltype(&::ibv_ack_cq_events) ackCqEvents;
  ibv_mr* (*regMr)(ibv_pd* pd, void* addr, size_t length, int access);
};

template <typename Function>
bool Find(void* layer, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(layer, name));
  return function != nullptr;
}

bool Load(void* layer, Verbs& verbs) {
  return Find(layer, "ibv_get_device_list", verbs.getDeviceList) &&
         Find(layer, "rdma_create_event_channel", verbs.createEventChannel) &&
         Find(layer, "rdma_create_id", verbs.createId) &&
         Find(layer, "rdma_bind_addr", verbs.bindAddr) &&
         Find(layer, "rdma_listen", verbs.listen) &&
         Find(layer, "rdma_get_cm_event", verbs.getEvent) &&
         Find(layer, "rdma_ack_cm_event", verbs.ackEvent) &&
         Find(layer, "rdma_create_qp", verbs.createQp) &&
         Find(layer, "rdma_destroy_qp", verbs.destroyQp) &&
         Find(layer, "rdma_accept", verbs.accept) && Find(layer, "rdma_reject", verbs.reject) &&
         Find(layer, "rdma_disconnect", verbs.disconnect) &&
         Find(layer, "rdma_destroy_id", verbs.destroyId) &&
         Find(layer, "ibv_create_comp_channel", verbs.createCompChannel) &&
         Find(layer, "ibv_create_cq", verbs.createCq) &&
         Find(layer, "ibv_get_cq_event", verbs.getCqEvent) &&
         Find(layer, "ibv_ack_cq_events", verbs.ackCqEvents) &&
         Find(layer, "ibv_reg_mr", verbs.regMr);
}

// How many headers carry a change of this side's connect information: the one that takes it and
// 16 repeats, so that a header that goes without it, or is lost with its connection, is made up.
constexpr int kHeadersPerChange = 17;
constexpr size_t kPrivateData = 256;
constexpr int kCompletionsPerPoll = 64;
constexpr uint32_t kSendDepth = 1024;
constexpr int kQueueEntries = 4096;
constexpr int kIdleMillis = 50;

// The connection that a client opens for one RPC connection of its binding.
struct Link {
  enum class State { kIdle, kAuthenticating, kConnected };

  RpcBinding* binding = nullptr;
  // Who is to connect: the client's address and RDMA port, and its host id.
  uint32_t peerAddress = 0;
  uint32_t peerPort = 0;
  uint64_t peerHost = 0;
  RdmaConnectInfo peer;  // What the client's connect request said of it.
  RdmaConnectInfo mine;  // What this side answered.
  rdma_cm_id* id = nullptr;
  State state = State::kIdle;
};

// What this side knows of a binding's client.
struct Client {
  int links = 0;
  // The client's registered memory, by the id of its device.
  std::map<uint32_t, RdmaSegmentInfo> segments;
  // This side's connect information, and how many more headers are to carry it.
  RdmaAccessInfo published;
  int headersLeft = 0;
};

// One read or write of a client's memory, in as many requests as it has pieces.
struct Transfer {
  rdma_cm_id* id = nullptr;
  RpcBinding* binding = nullptr;
  CallbackFunc* done = nullptr;
  void* arg = nullptr;
  int left = 0;  // Requests not yet completed.
  int err = 0;
  GlobalDispatchWA finish;
};

struct Side {
  std::mutex mutex;
  Verbs verbs{};
  std::string name;  // The node's, for what it reports.
  uint32_t address = 0;
  uint16_t port = 0;
  uint64_t hostId = 0;
  bool serving = false;
  rdma_event_channel* events = nullptr;
  rdma_cm_id* listener = nullptr;
  ibv_comp_channel* channel = nullptr;
  ibv_cq* cq = nullptr;
  void* memory = nullptr;
  size_t memoryLength = 0;
  ibv_mr* mr = nullptr;
  uint32_t nextSession = 1;
  uint64_t connects = 0;
  uint64_t rejects = 0;
  uint64_t disconnects = 0;
  // By the RPC connection that each serves.
  std::map<const RpcConnection*, Link> links;
  std::map<const RpcBinding*, Client> clients;
  // Requests posted and not yet completed, by connection.
  std::map<const rdma_cm_id*, int> posted;
  // Connections that are done with, which the poller destroys once their requests are back.
  std::vector<rdma_cm_id*> retired;
};

Side& side() {
  static auto* made = new Side();  // Threads of the RPC server use it until the process ends.
  return *made;
}

// Under the side's mutex from here on, unless said otherwise.

int Posted(const Side& s, const rdma_cm_id* id) {
  const auto found = s.posted.find(id);
  return found == s.posted.end() ? 0 : found->second;
}

void Retire(Side& s, Link& link) {
  if (link.id == nullptr) return;
  // Takes the connection down at once: what is posted on it completes, flushed.
  s.verbs.disconnect(link.id);
  s.retired.push_back(link.id);
  link.id = nullptr;
  link.state = Link::State::kIdle;
  s.disconnects++;
}

// The connection may move data: its client hears of it in the next headers.
void MarkConnected(Side& s, Link& link) {
  link.state = Link::State::kConnected;
  Client& client = s.clients[link.binding];
  RdmaConnectInfo* entry = nullptr;
  for (RdmaConnectInfo& info : *client.published.mutable_rci()) {
    if (info.ipaddr() == link.mine.ipaddr()) entry = &info;
  }
  if (entry == nullptr) entry = client.published.add_rci();
  *entry = link.mine;
  client.headersLeft = kHeadersPerChange;
}

const RdmaSegmentInfo* SegmentOf(Side& s, const Link& link) {
  if (!link.peer.has_devid()) return nullptr;
  const auto client = s.clients.find(link.binding);
  if (client == s.clients.end()) return nullptr;
  const auto segment = client->second.segments.find(link.peer.devid());
  return segment == client->second.segments.end() ? nullptr : &segment->second;
}

// A link of the binding's client goes; with its last, what is known of the client.
void Forget(Side& s, const RpcBinding* binding) {
  const auto found = s.clients.find(binding);
  if (found != s.clients.end() && --found->second.links <= 0) s.clients.erase(found);
}

void Reject(Side& s, rdma_cm_id* id) {
  s.verbs.reject(id, nullptr, 0);
  s.retired.push_back(id);
  s.rejects++;
}

void Accept(Side& s, rdma_cm_id* id, const RdmaConnectInfo& asked) {
  // The connection named, one that is not up yet if the client has several of that name.
  Link* link = nullptr;
  for (auto& [conn, candidate] : s.links) {
    if (candidate.peerAddress == asked.ipaddr() && candidate.peerPort == asked.rdmaport() &&
        candidate.peerHost == asked.hostid() &&
        (link == nullptr || link->state == Link::State::kConnected)) {
      link = &candidate;
    }
  }
  // A request that names no RPC connection of ours, or one whose connection is up already.
  if (link == nullptr || link->state == Link::State::kConnected) return Reject(s, id);

  ibv_qp_init_attr attributes{};
  attributes.send_cq = s.cq;
  attributes.recv_cq = s.cq;
  attributes.qp_type = IBV_QPT_RC;
  attributes.cap.max_send_wr = kSendDepth;
  attributes.cap.max_recv_wr = 1;
  attributes.cap.max_send_sge = 1;
  attributes.cap.max_recv_sge = 1;
  if (s.verbs.createQp(id, s.mr->pd, &attributes) != 0) {
    s.retired.push_back(id);
    return;
  }
  RdmaConnectInfo mine;
  mine.set_ipaddr(s.address);
  mine.set_rdmaport(s.port);
  mine.set_sessionid(s.nextSession++);
  mine.set_devid(0);
  mine.set_hostid(s.hostId);
  uint8_t data[kPrivateData] = {};
  const size_t length = mine.ByteSizeLong();
  if (length > sizeof(data) || !mine.SerializeToArray(data, static_cast<int>(length))) {
    s.retired.push_back(id);
    return;
  }
  rdma_conn_param parameters{};
  parameters.private_data = data;
  parameters.private_data_len = static_cast<uint8_t>(length);
  parameters.responder_resources = 1;
  parameters.initiator_depth = 1;
  if (s.verbs.accept(id, &parameters) != 0) {
    s.retired.push_back(id);
    return;
  }
  // A client that connects again has its new connection take the place of the old one.
  Retire(s, *link);
  link->id = id;
  link->peer = asked;
  link->mine = mine;
  link->state = Link::State::kAuthenticating;
  s.connects++;
  if (SegmentOf(s, *link) != nullptr) MarkConnected(s, *link);
}

void Disconnected(Side& s, const rdma_cm_id* id) {
  for (auto& [conn, link] : s.links) {
    if (link.id == id) Retire(s, link);
  }
}

void TakeEvents(Side& s) {
  rdma_cm_event* event = nullptr;
  while (s.verbs.getEvent(s.events, &event) == 0) {
    // Copied, for the event must be acknowledged before its id can go.
    const rdma_cm_event_type type = event->event;
    rdma_cm_id* id = event->id;
    RdmaConnectInfo asked;
    if (type == RDMA_CM_EVENT_CONNECT_REQUEST) {
      // What does not parse names no connection, and is refused.
      asked.ParseFromArray(event->param.conn.private_data, event->param.conn.private_data_len);
    }
    s.verbs.ackEvent(event);
    if (type == RDMA_CM_EVENT_CONNECT_REQUEST) {
      Accept(s, id, asked);
    } else if (type == RDMA_CM_EVENT_DISCONNECTED) {
      Disconnected(s, id);
    }
  }
}

void Finish(void* arg, int err) {
  std::unique_ptr<Transfer> transfer(static_cast<Transfer*>(arg));
  transfer->done(transfer->arg, err);
}

// Hands each finished transfer to the RPC thread of its binding, where it began.
void TakeCompletions(Side& s, std::vector<Transfer*>& finished) {
  ibv_cq* cq = nullptr;
  void* context = nullptr;
  int events = 0;
  while (s.verbs.getCqEvent(s.channel, &cq, &context) == 0) events++;
  if (events > 0) s.verbs.ackCqEvents(s.cq, static_cast<unsigned>(events));
  ibv_req_notify_cq(s.cq, 0);
  ibv_wc completions[kCompletionsPerPoll];
  int n = 0;
  while ((n = ibv_poll_cq(s.cq, kCompletionsPerPoll, completions)) > 0) {
    for (int i = 0; i < n; i++) {
      auto* transfer = reinterpret_cast<Transfer*>(completions[i].wr_id);
      if (completions[i].status != IBV_WC_SUCCESS && transfer->err == 0) transfer->err = EIO;
      if (--transfer->left > 0) continue;
      if (--s.posted[transfer->id] == 0) s.posted.erase(transfer->id);
      finished.push_back(transfer);
    }
  }
}

// Destroys what has no request outstanding. Its events have all been acknowledged.
void Bury(Side& s) {
  std::erase_if(s.retired, [&s](rdma_cm_id* id) {
    if (s.posted.contains(id)) return false;
    s.verbs.destroyQp(id);
    s.verbs.destroyId(id);
    return true;
  });
}

std::string AddressText(uint32_t address) {
  const in_addr in{htonl(address)};
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

[[noreturn]] void Poll(Side& s) {
  pollfd waits[2] = {{.fd = s.events->fd, .events = POLLIN},
                     {.fd = s.channel->fd, .events = POLLIN}};
  std::vector<Transfer*> finished;
  while (true) {
    poll(waits, 2, kIdleMillis);
    {
      std::lock_guard lock(s.mutex);
      TakeCompletions(s, finished);
      TakeEvents(s);
      Bury(s);
    }
    for (Transfer* transfer : finished) {
      transfer->binding->instance().Post(Finish, transfer, transfer->err, &transfer->finish);
    }
    finished.clear();
  }
}

// Why the listener did not start: the step that failed, and its error (0 where it gives none).
struct StartFailure {
  const char* step = nullptr;
  int err = 0;
};

StartFailure Failed(const char* step) { return {step, errno}; }

StartFailure Start(Side& s, uint16_t port) {
  sockaddr_in where = {
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(s.address)}};
  // Opens the devices, of which the listener's address picks one.
  int devices = 0;
  if (s.verbs.getDeviceList(&devices) == nullptr) return Failed("ibv_get_device_list");
  if (devices == 0) return {"ibv_get_device_list (no device)", ENODEV};
  s.events = s.verbs.createEventChannel();
  if (s.events == nullptr) return Failed("rdma_create_event_channel");
  if (s.verbs.createId(s.events, &s.listener, nullptr, RDMA_PS_TCP) != 0) {
    return Failed("rdma_create_id");
  }
  if (s.verbs.bindAddr(s.listener, reinterpret_cast<sockaddr*>(&where)) != 0) {
    return Failed("rdma_bind_addr");
  }
  if (s.listener->verbs == nullptr) return {"rdma_bind_addr (no device)", ENODEV};
  s.channel = s.verbs.createCompChannel(s.listener->verbs);
  if (s.channel == nullptr) return Failed("ibv_create_comp_channel");
  s.cq = s.verbs.createCq(s.listener->verbs, kQueueEntries, nullptr, s.channel, 0);
  if (s.cq == nullptr) return Failed("ibv_create_cq");
  if (s.memory == nullptr) return {"memory registration (none given)", EINVAL};
  // This side only reads into its memory and writes out of it; no peer reaches it.
  s.mr = s.verbs.regMr(s.listener->pd, s.memory, s.memoryLength, IBV_ACCESS_LOCAL_WRITE);
  if (s.mr == nullptr) return Failed("ibv_reg_mr");
  if (s.verbs.listen(s.listener, 128) != 0) return Failed("rdma_listen");
  sockaddr_in bound{};
  std::memcpy(&bound, &s.listener->route.addr.src_addr, sizeof(bound));
  s.port = ntohs(bound.sin_port);
  return {};
}

// The hooks. Those of a client's transport stay empty: this side never connects.

void InitServer(int, int, uint64_t hostId, uint32_t*, int, rpc_rdma_attrs* attributes) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  if (s.serving) return;
  s.hostId = hostId;
  const uint16_t asked = attributes->rdmaPort;
  if (const StartFailure failed = Start(s, asked); failed.step != nullptr) {
    // The RPC server goes on without RDMA, and its dump answers that none is served: this line
    // is what tells why.
    std::fprintf(stderr, "%s: no RDMA server on %s port %u: %s failed: %s (%d)\n", s.name.c_str(),
                 AddressText(s.address).c_str(), asked, failed.step, std::strerror(failed.err),
                 failed.err);
    return;
  }
  s.serving = true;
  attributes->rdmaPort = s.port;
  std::thread([&s] { Poll(s); }).detach();
}

RdmaServer* GetServer(int, int) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  // The RPC layer only asks whether there is one; nothing reads it.
  return s.serving ? reinterpret_cast<RdmaServer*>(&s) : nullptr;
}

void DumpServer(RpcAdminWA* wa, CallbackFunc* cb, void* cbarg, RpcWorkArea*) {
  Side& s = side();
  bool serving = false;
  {
    std::lock_guard lock(s.mutex);
    serving = s.serving;
    RdmaDumpServerInfoResponse& reply = wa->rdmaDumpServerInfoResp;
    reply.set_isserver(true);
    reply.set_rdmaport(s.port);
    reply.set_hostid(s.hostId);
    reply.set_rdmasessionid(s.nextSession);
    reply.set_memoryregionstart(reinterpret_cast<uintptr_t>(s.memory));
    reply.set_memoryregionsize(s.memoryLength);
    reply.set_numconnects(s.connects);
    reply.set_numdisconnects(s.disconnects);
    reply.set_numrejects(s.rejects);
  }
  cb(cbarg, serving ? 0 : EOPNOTSUPP);
}

void RegisterMemory(int, void* start, size_t length) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  // Registered as the server starts; the node has one range, given before.
  if (s.memory == nullptr) {
    s.memory = start;
    s.memoryLength = length;
  }
}

// An RPC connection whose client has an RDMA port: its client may connect for it.
void AddConnection(RpcConnection* conn) {
  RpcBinding* binding = conn->binding_;
  const uint16_t port = binding->rdmaPort();
  if (port == 0 || !conn->ip_.has_ipv4()) return;
  Side& s = side();
  std::lock_guard lock(s.mutex);
  const auto [found, made] = s.links.try_emplace(conn);
  Link& link = found->second;
  const uint32_t address = conn->ip_.ipv4();
  const uint64_t host = binding->peerId();
  if (!made && link.binding == binding && link.peerAddress == address && link.peerPort == port &&
      link.peerHost == host) {
    return;
  }
  // A slot used again, for another client.
  if (!made) {
    Retire(s, link);
    Forget(s, link.binding);
  }
  link = Link{.binding = binding, .peerAddress = address, .peerPort = port, .peerHost = host};
  s.clients[binding].links++;
}

void RemoveConnection(RpcConnection* conn) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  const auto found = s.links.find(conn);
  if (found == s.links.end()) return;
  Retire(s, found->second);
  RpcBinding* binding = found->second.binding;
  s.links.erase(found);
  Forget(s, binding);
}

// The RPC connection went down: so does its RDMA connection, which the client opens again.
void Disconnect(RpcConnection* conn) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  const auto found = s.links.find(conn);
  if (found != s.links.end()) Retire(s, found->second);
}

// The client's memory, as a header of its call describes it.
void TakeAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  const auto found = s.clients.find(binding);
  if (found != s.clients.end()) {
    Client& client = found->second;
    for (const RdmaSegmentInfo& segment : info->rsi()) {
      if (!segment.has_devid() || !segment.has_rkey()) continue;
      RdmaSegmentInfo& known = client.segments[segment.devid()];
      // A key announced for an older connection does not replace a newer one's.
      if (known.has_sessionid() && segment.has_sessionid() &&
          segment.sessionid() < known.sessionid()) {
        continue;
      }
      known = segment;
    }
    for (auto& [conn, link] : s.links) {
      if (link.binding == binding && link.state == Link::State::kAuthenticating &&
          SegmentOf(s, link) != nullptr) {
        MarkConnected(s, link);
      }
    }
  }
  info->Clear();
}

// What the next header to the client carries.
void GiveAccessInfo(RpcBinding* binding, RdmaAccessInfo* info) {
  Side& s = side();
  std::lock_guard lock(s.mutex);
  const auto found = s.clients.find(binding);
  if (found == s.clients.end() || found->second.headersLeft == 0) return info->Clear();
  found->second.headersLeft--;
  *info = found->second.published;
}

// The connection of `binding` that takes the next transfer: that of `conn` if it can, else the
// one with the fewest requests outstanding.
Link* LinkFor(Side& s, const RpcBinding* binding, const RpcConnection* conn) {
  Link* chosen = nullptr;
  for (auto& [served, link] : s.links) {
    if (link.binding != binding || link.state != Link::State::kConnected || link.id == nullptr ||
        SegmentOf(s, link) == nullptr) {
      continue;
    }
    if (served == conn) return &link;
    if (chosen == nullptr || Posted(s, link.id) < Posted(s, chosen->id)) chosen = &link;
  }
  return chosen;
}

void Move(ibv_wr_opcode opcode, RpcBinding* binding, const RpcConnection* conn, int count,
          const iovec* local, const iovec* remote, CallbackFunc* done, void* arg) {
  Side& s = side();
  auto transfer = std::make_unique<Transfer>();
  transfer->binding = binding;
  transfer->done = done;
  transfer->arg = arg;
  int err = 0;
  {
    std::lock_guard lock(s.mutex);
    Link* link = count > 0 ? LinkFor(s, binding, conn) : nullptr;
    if (count > 0 && link == nullptr) {
      err = ESTALE;
    } else if (count > 0) {
      const uint32_t rkey = SegmentOf(s, *link)->rkey();
      std::vector<ibv_sge> pieces(static_cast<size_t>(count));
      std::vector<ibv_send_wr> requests(static_cast<size_t>(count));
      for (size_t i = 0; i < pieces.size(); i++) {
        pieces[i] = {.addr = reinterpret_cast<uintptr_t>(local[i].iov_base),
                     .length = static_cast<uint32_t>(local[i].iov_len),
                     .lkey = s.mr->lkey};
        ibv_send_wr& request = requests[i];
        // Every request reports, so a transfer ends when all its pieces have, however it went.
        request.wr_id = reinterpret_cast<uintptr_t>(transfer.get());
        request.next = i + 1 < requests.size() ? &requests[i + 1] : nullptr;
        request.sg_list = &pieces[i];
        request.num_sge = 1;
        request.opcode = opcode;
        request.send_flags = IBV_SEND_SIGNALED;
        request.wr.rdma.remote_addr = reinterpret_cast<uintptr_t>(remote[i].iov_base);
        request.wr.rdma.rkey = rkey;
      }
      ibv_send_wr* refused = nullptr;
      err = ibv_post_send(link->id->qp, requests.data(), &refused);
      const int taken = err == 0 ? count : static_cast<int>(refused - requests.data());
      if (taken > 0) {
        transfer->id = link->id;
        transfer->left = taken;
        transfer->err = err;
        s.posted[link->id] += 1;
        transfer.release();  // The poller finishes it.
        return;
      }
      // The connection cannot take requests: the client connects again.
      Retire(s, *link);
    }
  }
  binding->instance().Post(Finish, transfer.get(), err, &transfer->finish);
  transfer.release();
}

void Read(RpcConnection* conn, int count, iovec* local, iovec* remote, CallbackFunc* done,
          void* arg) {
  Move(IBV_WR_RDMA_READ, conn->binding_, conn, count, local, remote, done, arg);
}

void Write(RpcBinding* binding, int count, iovec* local, iovec* remote, CallbackFunc* done,
           void* arg) {
  Move(IBV_WR_RDMA_WRITE, binding, nullptr, count, local, remote, done, arg);
}

}  // namespace

bool ServeRdmaFrom(void* layer, const std::string& name, uint32_t address) {
  Side& s = side();
  if (!Load(layer, s.verbs)) return false;
  s.name = name;
  s.address = address;
  RdmaHelper& hooks = *g_RdmaHelper;
  hooks.InitRdmaServerFunc = InitServer;
  hooks.GetRdmaServerFunc = GetServer;
  hooks.DumpServerInfoFunc = DumpServer;
  hooks.RegisterMemoryFunc = RegisterMemory;
  hooks.AddRdmaConnectionFunc = AddConnection;
  hooks.RemoveRdmaConnectionFunc = RemoveConnection;
  hooks.RdmaDisconnectFunc = Disconnect;
  hooks.SetRdmaAccessInfoFunc = TakeAccessInfo;
  hooks.GetRdmaAccessInfoFunc = GiveAccessInfo;
  hooks.RdmaReadFunc = Read;
  hooks.RdmaWriteFunc = Write;
  hooks.isRdmaLibrariesLoaded = true;
  return true;
}

}  // namespace vekt::fs::minicluster
