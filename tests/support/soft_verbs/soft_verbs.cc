// The software verbs layer: the functions that the transport resolves by name, served in process
// memory, or between processes over one socket per connection. Devices are what the test
// configures; no kernel device is involved.
#include "tests/support/soft_verbs/soft_verbs.h"

#include <fcntl.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rdma/rdma_cma.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vekt::test {
namespace {

SoftVerbsControl g_control = {.nextPort = 20049};
// The layer's state is never destroyed: a process's RDMA threads may use it while the process
// exits, as they would use a library's.
std::mutex& g_mutex = *new std::mutex;

struct SoftDevice {
  ibv_device device;
  ibv_context context;
  ibv_pd pd;
};
SoftDevice g_devices[kSoftMaxDevices];

struct SoftCq {
  ibv_cq cq;  // First, so the verbs pointer is the record's.
  std::deque<ibv_wc> done;
  bool armed = false;  // Its next completion puts an event on its channel.
};
// Completion queues whose event waits on a channel, by channel.
std::map<ibv_comp_channel*, std::deque<ibv_cq*>>& g_cqEvents =
    *new std::map<ibv_comp_channel*, std::deque<ibv_cq*>>;

struct SoftRecv {
  uint64_t wrId;
  std::vector<ibv_sge> sges;
};

struct SoftLink;

struct SoftQp {
  ibv_qp qp;
  SoftQp* peer = nullptr;    // Joined in this process.
  SoftLink* link = nullptr;  // Connected to another process.
  std::deque<SoftRecv> receives;
  bool signalAll = false;
};

struct SoftMr {
  ibv_mr mr;
  int access;
};
std::map<uint32_t, SoftMr*>& g_mrs =
    *new std::map<uint32_t, SoftMr*>;  // By key: lkey and rkey are the same number.

// An event and the private data it carries, which it owns.
struct SoftEvent {
  rdma_cm_event event;
  uint8_t data[256];
};
std::map<rdma_event_channel*, std::deque<SoftEvent*>>& g_events =
    *new std::map<rdma_event_channel*, std::deque<SoftEvent*>>;
// Events taken from a channel and not yet acknowledged, by id: destroying an id waits for them, as
// the library's does, so that no handler reads an id that is gone.
std::map<const rdma_cm_id*, int>& g_eventsOut = *new std::map<const rdma_cm_id*, int>;
std::condition_variable& g_eventAcked = *new std::condition_variable;

void Complete(ibv_cq* cq, uint64_t wrId, ibv_wc_status status, ibv_wc_opcode opcode,
              uint32_t length, uint32_t qpNum) {
  if (g_control.dropCompletions > 0) {
    g_control.dropCompletions--;
    return;
  }
  ibv_wc wc{};
  wc.wr_id = wrId;
  wc.status = status;
  wc.opcode = opcode;
  wc.byte_len = length;
  wc.qp_num = qpNum;
  auto* soft = reinterpret_cast<SoftCq*>(cq);
  soft->done.push_back(wc);
  // An armed queue tells its channel once, as a device does, and must be armed again.
  if (soft->armed && cq->channel != nullptr) {
    soft->armed = false;
    std::deque<ibv_cq*>& waiting = g_cqEvents[cq->channel];
    waiting.push_back(cq);
    const uint64_t one = 1;
    if (waiting.size() == 1 && write(cq->channel->fd, &one, sizeof(one)) != sizeof(one)) abort();
  }
}

// The registration behind a key, when [addr, addr + length) lies inside it with the access asked.
SoftMr* Lookup(uint32_t key, uint64_t addr, uint64_t length, int access, ibv_pd* pd) {
  auto found = g_mrs.find(key);
  if (found == g_mrs.end()) return nullptr;
  SoftMr* mr = found->second;
  const auto start = reinterpret_cast<uintptr_t>(mr->mr.addr);
  if (mr->mr.pd != pd || addr < start || addr + length > start + mr->mr.length) return nullptr;
  if ((mr->access & access) != access) return nullptr;
  return mr;
}

uint64_t Total(const ibv_sge* sges, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; i++) total += sges[i].length;
  return total;
}

bool LocalOk(ibv_pd* pd, const ibv_sge* sges, int count, int access) {
  for (int i = 0; i < count; i++) {
    if (Lookup(sges[i].lkey, sges[i].addr, sges[i].length, access, pd) == nullptr) return false;
  }
  return true;
}

// Copies between the local list and one remote range, in list order.
void CopyRemote(const ibv_sge* sges, int count, uint64_t remote, bool toRemote) {
  for (int i = 0; i < count; i++) {
    auto* local = reinterpret_cast<void*>(sges[i].addr);
    auto* far = reinterpret_cast<void*>(remote);
    if (toRemote) {
      memcpy(far, local, sges[i].length);
    } else {
      memcpy(local, far, sges[i].length);
    }
    remote += sges[i].length;
  }
}

std::string Gather(const ibv_sge* sges, int count) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    bytes.append(reinterpret_cast<const char*>(sges[i].addr), sges[i].length);
  }
  return bytes;
}

// Spreads bytes over a list in order; the list must hold them.
void Scatter(const std::string& bytes, const std::vector<ibv_sge>& sges) {
  size_t done = 0;
  for (const ibv_sge& sge : sges) {
    if (done == bytes.size()) break;
    const size_t n = std::min<size_t>(sge.length, bytes.size() - done);
    memcpy(reinterpret_cast<void*>(sge.addr), bytes.data() + done, n);
    done += n;
  }
}

// A send arriving at `qp`: it fills the oldest posted receive, whose completion says how it went;
// the result is the sender's status.
ibv_wc_status Deliver(SoftQp* qp, const std::string& bytes) {
  if (qp->receives.empty()) return IBV_WC_RNR_RETRY_EXC_ERR;
  SoftRecv recv = std::move(qp->receives.front());
  qp->receives.pop_front();
  uint64_t room = 0;
  for (const ibv_sge& sge : recv.sges) room += sge.length;
  if (room < bytes.size()) {
    Complete(qp->qp.recv_cq, recv.wrId, IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, 0, qp->qp.qp_num);
    return IBV_WC_REM_INV_REQ_ERR;
  }
  Scatter(bytes, recv.sges);
  Complete(qp->qp.recv_cq, recv.wrId, IBV_WC_SUCCESS, IBV_WC_RECV,
           static_cast<uint32_t>(bytes.size()), qp->qp.qp_num);
  return IBV_WC_SUCCESS;
}

ibv_wc_status RunSend(SoftQp* self, const ibv_send_wr& wr, uint32_t* length) {
  ibv_pd* pd = self->qp.pd;
  *length = static_cast<uint32_t>(Total(wr.sg_list, wr.num_sge));
  SoftQp* peer = self->peer;
  if (g_control.flushAll || peer == nullptr || self->qp.state == IBV_QPS_ERR) {
    return IBV_WC_WR_FLUSH_ERR;
  }
  switch (wr.opcode) {
    case IBV_WR_SEND: {
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, 0)) return IBV_WC_LOC_PROT_ERR;
      return Deliver(peer, Gather(wr.sg_list, wr.num_sge));
    }
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_READ: {
      const bool write = wr.opcode == IBV_WR_RDMA_WRITE;
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, write ? 0 : IBV_ACCESS_LOCAL_WRITE)) {
        return IBV_WC_LOC_PROT_ERR;
      }
      if (g_control.failRemoteAccess > 0) {
        g_control.failRemoteAccess--;
        return IBV_WC_REM_ACCESS_ERR;
      }
      const int access = write ? IBV_ACCESS_REMOTE_WRITE : IBV_ACCESS_REMOTE_READ;
      if (Lookup(wr.wr.rdma.rkey, wr.wr.rdma.remote_addr, *length, access, peer->qp.pd) ==
          nullptr) {
        return IBV_WC_REM_ACCESS_ERR;
      }
      CopyRemote(wr.sg_list, wr.num_sge, wr.wr.rdma.remote_addr, write);
      return IBV_WC_SUCCESS;
    }
    default:
      return IBV_WC_REM_INV_REQ_ERR;
  }
}

ibv_wc_opcode CompletionOf(ibv_wr_opcode opcode) {
  switch (opcode) {
    case IBV_WR_RDMA_WRITE:
      return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

// Between processes. Each message on a connection's socket is a header and then `length` bytes,
// except a read request, whose `length` is what it asks for.
enum FrameType : uint32_t {
  kConnectFrame = 1,  // The connect's private data; `addr` is the source the connect resolved.
  kAcceptFrame,       // The accept's private data.
  kRejectFrame,       // The reject's private data.
  kDisconnectFrame,
  kWriteFrame,  // Bytes for (addr, rkey) of the peer.
  kReadFrame,   // Asks for `length` bytes at (addr, rkey) of the peer.
  kSendFrame,   // Bytes for the peer's oldest posted receive.
  kReplyFrame,  // The status of the oldest request not yet answered, and a read's bytes.
};

struct FrameHeader {
  uint32_t type;
  uint32_t status;
  uint64_t addr;
  uint32_t rkey;
  uint32_t length;
};

std::string Frame(FrameType type, uint32_t status, const std::string& payload, uint64_t addr = 0,
                  uint32_t rkey = 0, uint32_t asked = 0) {
  FrameHeader header{type, status, addr, rkey,
                     type == kReadFrame ? asked : static_cast<uint32_t>(payload.size())};
  std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
  return frame + payload;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFrame(int fd, FrameHeader* header, std::string* payload) {
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(*header))) return false;
  payload->clear();
  if (header->type == kReadFrame) return true;
  payload->resize(header->length);
  return ReadAll(fd, payload->data(), payload->size());
}

// A request sent to the peer and not yet answered.
struct SoftPending {
  uint64_t wrId;
  ibv_wr_opcode opcode;
  bool signalled;
  uint32_t length;
  std::vector<ibv_sge> sges;  // Where a read's bytes go.
};

// One connection to another process, owned by its id. Fields without a note are under g_mutex.
struct SoftLink {
  rdma_cm_id* id;
  bool active;              // Made by a connect; the other end was made by a listener.
  int fd = -1;              // Set once: by the listener, or by the reader once connected.
  int source = -1;          // Set before the reader starts: a socket the connect goes from.
  sockaddr_in to{};         // Where a connect goes.
  std::string connectData;  // What it carries.
  SoftQp* qp = nullptr;
  std::deque<SoftPending> pending;
  bool decided = false;  // Accepted or rejected.
  bool established = false;
  bool down = false;     // Disconnected or broken: work flushes.
  bool closing = false;  // Its id is being destroyed: no more events.
  std::thread reader;
  std::thread writer;
  // The writer's queue, under outMutex alone, so no thread waits on a socket while holding
  // g_mutex: two processes that both hold their lock while writing to each other would stall.
  std::mutex outMutex;
  std::condition_variable outReady;
  std::deque<std::string> out;
  bool outClosed = false;
};
std::map<rdma_cm_id*, SoftLink*>& g_links = *new std::map<rdma_cm_id*, SoftLink*>;
// The sockets that hold the source ports that resolutions chose, by id, until the connect goes
// from it or the id goes. A port so held is no other id's on the host, of this process or another,
// as with a connection manager; a count of this process's alone would give every process the same.
std::map<rdma_cm_id*, int>& g_sources = *new std::map<rdma_cm_id*, int>;

// Gives up the socket that holds `id`'s resolved source port, if it has one.
void ReleaseSourceLocked(rdma_cm_id* id) {
  if (auto found = g_sources.find(id); found != g_sources.end()) {
    close(found->second);
    g_sources.erase(found);
  }
}

// A port of the host's for `id` to connect from, held by a socket of its own; 0, with errno set,
// when none can be had.
uint16_t HoldSourcePortLocked(rdma_cm_id* id) {
  ReleaseSourceLocked(id);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_ANY)}};
  socklen_t size = sizeof(any);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return 0;
  }
  // Chosen as a port that nothing holds; held, it does not keep a listener from binding it to an
  // address of its own, as a connection manager's ports do not.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  g_sources[id] = fd;
  return ntohs(any.sin_port);
}

struct SoftListener {
  int fd;
  std::thread thread;
};
std::map<rdma_cm_id*, SoftListener*>& g_listeners = *new std::map<rdma_cm_id*, SoftListener*>;

void Queue(SoftLink* link, std::string frame) {
  std::lock_guard lock(link->outMutex);
  if (link->outClosed) return;
  link->out.push_back(std::move(frame));
  link->outReady.notify_one();
}

void WriteLoop(SoftLink* link) {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(link->outMutex);
      link->outReady.wait(lock, [link] { return link->outClosed || !link->out.empty(); });
      if (link->out.empty()) return;
      frame = std::move(link->out.front());
      link->out.pop_front();
    }
    if (!WriteAll(link->fd, frame.data(), frame.size())) return;
  }
}

void PushLocked(rdma_event_channel* channel, int type, rdma_cm_id* id, const void* data, int length,
                int status = 0, rdma_cm_id* listenId = nullptr);

// What a connect, accept or reject carries, cut short while the switch asks for it.
std::string PrivateData(const void* data, int length) {
  if (data == nullptr || length < 0) length = 0;
  if (g_control.shortPrivateData > 0) {
    g_control.shortPrivateData--;
    length = std::min(length, std::max(g_control.shortPrivateLength, 0));
  }
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

void FlushAll(SoftQp* qp, SoftLink* link) {
  for (const SoftPending& pending : link->pending) {
    if (qp != nullptr) {
      Complete(qp->qp.send_cq, pending.wrId, IBV_WC_WR_FLUSH_ERR, CompletionOf(pending.opcode),
               pending.length, qp->qp.qp_num);
    }
  }
  link->pending.clear();
  if (qp == nullptr) return;
  for (const SoftRecv& recv : qp->receives) {
    Complete(qp->qp.recv_cq, recv.wrId, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, qp->qp.qp_num);
  }
  qp->receives.clear();
}

// The connection went down, by either side: its queue pair enters the error state, its work
// flushes and, once, its owner hears of it.
void Break(SoftLink* link) {
  if (link->down) return;
  link->down = true;
  if (link->qp != nullptr) link->qp->qp.state = IBV_QPS_ERR;
  FlushAll(link->qp, link);
  if (link->established) {
    g_control.disconnects++;
    if (!link->closing)
      PushLocked(link->id->channel, RDMA_CM_EVENT_DISCONNECTED, link->id, nullptr, 0);
  }
}

bool Fail(int& count);

#if defined(__SANITIZE_THREAD__)
#define VEKT_SOFT_UNSEEN 1
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Moves a peer's bytes into or out of this process's memory as a device would, unseen by the race
// detector: a device's access is no thread of this process, and the process learns that it is
// done only from the peer.
void Transfer(void* to, const void* from, size_t length) {
#ifdef VEKT_SOFT_UNSEEN
  __tsan_ignore_thread_begin();
#endif
  memcpy(to, from, length);
#ifdef VEKT_SOFT_UNSEEN
  __tsan_ignore_thread_end();
#endif
}

// A request of the peer, checked against this process's registrations.
void Serve(SoftLink* link, const FrameHeader& header, const std::string& payload) {
  SoftQp* qp = link->qp;
  ibv_wc_status status = IBV_WC_SUCCESS;
  std::string bytes;
  if (qp == nullptr || link->down || qp->qp.state == IBV_QPS_ERR) {
    status = IBV_WC_REM_OP_ERR;
  } else if (header.type == kSendFrame) {
    status = Deliver(qp, payload);
  } else {
    const bool write = header.type == kWriteFrame;
    const uint64_t length = write ? payload.size() : header.length;
    if (Fail(g_control.refusePeerAccess) ||
        Lookup(header.rkey, header.addr, length,
               write ? IBV_ACCESS_REMOTE_WRITE : IBV_ACCESS_REMOTE_READ, qp->qp.pd) == nullptr) {
      status = IBV_WC_REM_ACCESS_ERR;
    } else if (write) {
      Transfer(reinterpret_cast<void*>(header.addr), payload.data(), payload.size());
      g_control.bytesWrittenByPeers += static_cast<int>(payload.size());
    } else {
      bytes.resize(header.length);
      Transfer(bytes.data(), reinterpret_cast<const void*>(header.addr), header.length);
      g_control.bytesReadByPeers += static_cast<int>(header.length);
    }
  }
  Queue(link, Frame(kReplyFrame, status, bytes));
}

// The peer's answer to the oldest request.
void Answered(SoftLink* link, const FrameHeader& header, const std::string& payload) {
  if (link->pending.empty()) return;
  SoftPending pending = std::move(link->pending.front());
  link->pending.pop_front();
  const auto status = static_cast<ibv_wc_status>(header.status);
  SoftQp* qp = link->qp;
  if (qp == nullptr) return;
  if (status == IBV_WC_SUCCESS && pending.opcode == IBV_WR_RDMA_READ)
    Scatter(payload, pending.sges);
  if (status != IBV_WC_SUCCESS && g_control.errorsBreakQps) qp->qp.state = IBV_QPS_ERR;
  if (status != IBV_WC_SUCCESS || pending.signalled) {
    Complete(qp->qp.send_cq, pending.wrId, status, CompletionOf(pending.opcode), pending.length,
             qp->qp.qp_num);
  }
}

void Handle(SoftLink* link, const FrameHeader& header, const std::string& payload) {
  switch (header.type) {
    case kAcceptFrame:
      if (link->closing || link->decided) return;
      link->decided = link->established = true;
      if (link->qp != nullptr) link->qp->qp.state = IBV_QPS_RTS;
      PushLocked(link->id->channel, RDMA_CM_EVENT_ESTABLISHED, link->id, payload.data(),
                 static_cast<int>(payload.size()));
      return;
    case kRejectFrame:
      if (link->closing || link->decided) return;
      link->decided = true;
      // 28 is the reason a peer's own refusal carries.
      PushLocked(link->id->channel, RDMA_CM_EVENT_REJECTED, link->id, payload.data(),
                 static_cast<int>(payload.size()), 28);
      return;
    case kDisconnectFrame:
      Break(link);
      return;
    case kWriteFrame:
    case kReadFrame:
    case kSendFrame:
      Serve(link, header, payload);
      return;
    case kReplyFrame:
      Answered(link, header, payload);
      return;
    default:
      return;
  }
}

void ReadLoop(SoftLink* link) {
  int fd = -1;
  if (link->active) {
    fd = link->source >= 0 ? link->source : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&link->to), sizeof(link->to)) == 0;
    const int error = errno;
    std::lock_guard lock(g_mutex);
    if (link->closing || !connected) {
      close(fd);
      if (!link->closing) {
        PushLocked(link->id->channel, RDMA_CM_EVENT_UNREACHABLE, link->id, nullptr, 0, -error);
      }
      return;
    }
    link->fd = fd;
    link->writer = std::thread(WriteLoop, link);
    // The listener knows the connect by the address and port it resolved, as a connection manager
    // does, not by the socket's own port.
    sockaddr_in from;
    memcpy(&from, &link->id->route.addr.src_addr, sizeof(from));
    const uint64_t source =
        (static_cast<uint64_t>(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port);
    Queue(link, Frame(kConnectFrame, 0, link->connectData, source));
  } else {
    fd = link->fd;
  }
  FrameHeader header;
  std::string payload;
  while (ReadFrame(fd, &header, &payload)) {
    std::lock_guard lock(g_mutex);
    Handle(link, header, payload);
  }
  std::lock_guard lock(g_mutex);
  if (link->established) {
    Break(link);
  } else if (link->active && !link->decided && !link->closing) {
    link->decided = true;
    PushLocked(link->id->channel, RDMA_CM_EVENT_CONNECT_ERROR, link->id, nullptr, 0, -ECONNRESET);
  }
}

void ListenLoop(rdma_cm_id* listenId, SoftListener* listener) {
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int fd =
        accept4(listener->fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    FrameHeader header;
    std::string payload;
    if (!ReadFrame(fd, &header, &payload) || header.type != kConnectFrame) {
      close(fd);
      continue;
    }
    std::unique_lock lock(g_mutex);
    if (g_control.refuseConnects > 0) {
      g_control.refuseConnects--;
      g_control.rejects++;
      lock.unlock();
      const std::string reject = Frame(kRejectFrame, 0, {});
      WriteAll(fd, reject.data(), reject.size());
      // Waits for the peer to close first, so the refusal is read before the socket ends.
      char ignored;
      while (recv(fd, &ignored, 1, 0) > 0) {
      }
      close(fd);
      continue;
    }
    auto* child = new rdma_cm_id{};
    child->channel = listenId->channel;
    child->context = listenId->context;
    child->verbs = listenId->verbs;
    child->pd = listenId->pd;
    child->ps = listenId->ps;
    // As a device does, the request names the local address it came in on, with the listening
    // port, and that address's device.
    sockaddr_in local;
    memcpy(&local, &listenId->route.addr.src_addr, sizeof(local));
    sockaddr_in arrived{};
    socklen_t arrivedLength = sizeof(arrived);
    if (local.sin_addr.s_addr == INADDR_ANY &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&arrived), &arrivedLength) == 0) {
      local.sin_addr = arrived.sin_addr;
      for (int i = 0; i < g_control.numDevices && i < kSoftMaxDevices; i++) {
        if (g_control.devices[i].ip != ntohl(arrived.sin_addr.s_addr)) continue;
        child->verbs = &g_devices[i].context;
        child->pd = &g_devices[i].pd;
        break;
      }
    }
    if (header.addr != 0) {
      from.sin_addr.s_addr = htonl(static_cast<uint32_t>(header.addr >> 16));
      from.sin_port = htons(static_cast<uint16_t>(header.addr));
    }
    memcpy(&child->route.addr.src_addr, &local, sizeof(local));
    memcpy(&child->route.addr.dst_addr, &from, sizeof(from));
    g_control.idsCreated++;
    auto* link = new SoftLink{.id = child, .active = false};
    link->fd = fd;
    g_links[child] = link;
    link->writer = std::thread(WriteLoop, link);
    link->reader = std::thread(ReadLoop, link);
    PushLocked(child->channel, RDMA_CM_EVENT_CONNECT_REQUEST, child, payload.data(),
               static_cast<int>(payload.size()), 0, listenId);
  }
}

// Ends an id's connection and listener, if it has them, and joins their threads.
void CloseSockets(rdma_cm_id* id) {
  SoftLink* link = nullptr;
  SoftListener* listener = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (auto found = g_links.find(id); found != g_links.end()) {
      link = found->second;
      g_links.erase(found);
      link->closing = true;
      if (link->qp != nullptr) link->qp->link = nullptr;
      link->qp = nullptr;
    }
    if (auto found = g_listeners.find(id); found != g_listeners.end()) {
      listener = found->second;
      g_listeners.erase(found);
    }
  }
  if (listener != nullptr) {
    shutdown(listener->fd, SHUT_RDWR);
    listener->thread.join();
    close(listener->fd);
    delete listener;
  }
  if (link == nullptr) return;
  int fd;
  {
    std::lock_guard lock(g_mutex);
    fd = link->fd;
  }
  if (fd < 0 && link->reader.joinable()) {
    // Still connecting: the reader sees `closing` once its connect returns.
    link->reader.join();
    std::lock_guard lock(g_mutex);
    fd = link->fd;
  }
  {
    // What is queued, a reject or a disconnect, still goes out before the socket ends.
    std::lock_guard lock(link->outMutex);
    link->outClosed = true;
    link->outReady.notify_one();
  }
  if (link->writer.joinable()) link->writer.join();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (link->reader.joinable()) link->reader.join();
  if (fd >= 0) close(fd);
  delete link;
}

SoftLink* LinkOf(rdma_cm_id* id) {
  auto found = g_links.find(id);
  return found == g_links.end() ? nullptr : found->second;
}

// One request on a queue pair connected to another process.
void PostRemote(SoftQp* self, const ibv_send_wr& wr) {
  SoftLink* link = self->link;
  ibv_pd* pd = self->qp.pd;
  const auto length = static_cast<uint32_t>(Total(wr.sg_list, wr.num_sge));
  auto fail = [&](ibv_wc_status status) {
    if (status != IBV_WC_WR_FLUSH_ERR && g_control.errorsBreakQps) self->qp.state = IBV_QPS_ERR;
    Complete(self->qp.send_cq, wr.wr_id, status, CompletionOf(wr.opcode), length, self->qp.qp_num);
  };
  if (g_control.flushAll || link->down || !link->established || self->qp.state == IBV_QPS_ERR) {
    return fail(IBV_WC_WR_FLUSH_ERR);
  }
  std::string frame;
  switch (wr.opcode) {
    case IBV_WR_SEND:
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, 0)) return fail(IBV_WC_LOC_PROT_ERR);
      frame = Frame(kSendFrame, 0, Gather(wr.sg_list, wr.num_sge));
      break;
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_READ: {
      const bool write = wr.opcode == IBV_WR_RDMA_WRITE;
      if (!LocalOk(pd, wr.sg_list, wr.num_sge, write ? 0 : IBV_ACCESS_LOCAL_WRITE)) {
        return fail(IBV_WC_LOC_PROT_ERR);
      }
      if (g_control.failRemoteAccess > 0) {
        g_control.failRemoteAccess--;
        return fail(IBV_WC_REM_ACCESS_ERR);
      }
      frame = write ? Frame(kWriteFrame, 0, Gather(wr.sg_list, wr.num_sge), wr.wr.rdma.remote_addr,
                            wr.wr.rdma.rkey)
                    : Frame(kReadFrame, 0, {}, wr.wr.rdma.remote_addr, wr.wr.rdma.rkey, length);
      break;
    }
    default:
      return fail(IBV_WC_REM_INV_REQ_ERR);
  }
  link->pending.push_back({wr.wr_id, wr.opcode,
                           self->signalAll || (wr.send_flags & IBV_SEND_SIGNALED) != 0, length,
                           std::vector<ibv_sge>(wr.sg_list, wr.sg_list + wr.num_sge)});
  Queue(link, std::move(frame));
}

int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  std::lock_guard lock(g_mutex);
  auto* self = reinterpret_cast<SoftQp*>(qp);
  if (Fail(g_control.failPostSend)) {
    *bad = wr;
    return errno;
  }
  for (; wr != nullptr; wr = wr->next) {
    if (g_control.maxPostSge != 0 && wr->num_sge > static_cast<int>(g_control.maxPostSge)) {
      *bad = wr;
      return EINVAL;
    }
    g_control.sendsPosted++;
    if (self->link != nullptr) {
      PostRemote(self, *wr);
      continue;
    }
    uint32_t length = 0;
    const ibv_wc_status status = RunSend(self, *wr, &length);
    if (status != IBV_WC_SUCCESS && g_control.errorsBreakQps) self->qp.state = IBV_QPS_ERR;
    // A failed request completes whether signalled or not, as a device reports errors.
    if (status != IBV_WC_SUCCESS || self->signalAll || (wr->send_flags & IBV_SEND_SIGNALED)) {
      Complete(qp->send_cq, wr->wr_id, status, CompletionOf(wr->opcode), length, qp->qp_num);
    }
  }
  return 0;
}

int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr**) {
  std::lock_guard lock(g_mutex);
  auto* self = reinterpret_cast<SoftQp*>(qp);
  for (; wr != nullptr; wr = wr->next) {
    if (g_control.flushAll || (self->link != nullptr && self->link->down)) {
      Complete(qp->recv_cq, wr->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, qp->qp_num);
      continue;
    }
    self->receives.push_back(
        {wr->wr_id, std::vector<ibv_sge>(wr->sg_list, wr->sg_list + wr->num_sge)});
  }
  return 0;
}

int PollCq(ibv_cq* cq, int entries, ibv_wc* wc) {
  std::lock_guard lock(g_mutex);
  auto* soft = reinterpret_cast<SoftCq*>(cq);
  int n = 0;
  for (; n < entries && !soft->done.empty(); n++) {
    wc[n] = soft->done.front();
    soft->done.pop_front();
  }
  return n;
}

int ReqNotifyCq(ibv_cq* cq, int) {
  std::lock_guard lock(g_mutex);
  reinterpret_cast<SoftCq*>(cq)->armed = true;
  g_control.cqArms++;
  return 0;
}

SoftQp* MakeQp(ibv_pd* pd, const ibv_qp_init_attr* attr, rdma_cm_id* id = nullptr) {
  std::lock_guard lock(g_mutex);
  static uint32_t nextQpNum = 100;
  auto* soft = new SoftQp();
  g_control.qpsCreated++;
  soft->qp.context = pd->context;
  soft->qp.pd = pd;
  soft->qp.send_cq = attr->send_cq;
  soft->qp.recv_cq = attr->recv_cq;
  soft->qp.qp_type = attr->qp_type;
  soft->qp.qp_num = nextQpNum++;
  soft->qp.state = IBV_QPS_INIT;
  soft->signalAll = attr->sq_sig_all != 0;
  if (SoftLink* link = id != nullptr ? LinkOf(id) : nullptr; link != nullptr) {
    soft->link = link;
    link->qp = soft;
    if (link->established) soft->qp.state = IBV_QPS_RTS;
  }
  return soft;
}

void DestroyQp(ibv_qp* qp) {
  std::lock_guard lock(g_mutex);
  auto* soft = reinterpret_cast<SoftQp*>(qp);
  if (soft->peer != nullptr) soft->peer->peer = nullptr;
  if (soft->link != nullptr) {
    FlushAll(nullptr, soft->link);
    soft->link->qp = nullptr;
  }
  delete soft;
  g_control.qpsDestroyed++;
}
ibv_device* g_deviceList[kSoftMaxDevices + 1];

bool Fail(int& count) {
  if (count <= 0) return false;
  count--;
  errno = g_control.failErrno != 0 ? g_control.failErrno : EIO;
  return true;
}

SoftDevice* DeviceOf(ibv_context* context) {
  for (SoftDevice& device : g_devices) {
    if (&device.context == context) return &device;
  }
  return nullptr;
}

void SetUpDevices() {
  for (int i = 0; i < kSoftMaxDevices; i++) {
    SoftDevice& soft = g_devices[i];
    soft = SoftDevice{};
    snprintf(soft.device.name, sizeof(soft.device.name), "soft%d", i);
    snprintf(soft.device.ibdev_path, sizeof(soft.device.ibdev_path), "%s",
             g_control.devices[i].ibdevPath);
    soft.device.transport_type = static_cast<ibv_transport_type>(g_control.devices[i].transport);
    soft.context.device = &soft.device;
    soft.context.ops.post_send = PostSend;
    soft.context.ops.post_recv = PostRecv;
    soft.context.ops.poll_cq = PollCq;
    soft.context.ops.req_notify_cq = ReqNotifyCq;
    soft.pd.context = &soft.context;
  }
}

}  // namespace
}  // namespace vekt::test

namespace vekt::test {
namespace {

void PushLocked(rdma_event_channel* channel, int type, rdma_cm_id* id, const void* data, int length,
                int status, rdma_cm_id* listenId) {
  auto* pending = new SoftEvent{};
  pending->event.id = id;
  pending->event.listen_id = listenId;
  pending->event.status = status;
  // Stored as the bytes a library would store, whatever this header knows of the value.
  memcpy(&pending->event.event, &type, sizeof(type));
  length = length < 0 ? 0 : (length > 255 ? 255 : length);
  if (length > 0) memcpy(pending->data, data, static_cast<size_t>(length));
  pending->event.param.conn.private_data = length > 0 ? pending->data : nullptr;
  pending->event.param.conn.private_data_len = static_cast<uint8_t>(length);
  g_events[channel].push_back(pending);
  // The channel's descriptor is readable while events wait, as the library's is.
  const uint64_t one = 1;
  if (write(channel->fd, &one, sizeof(one)) != sizeof(one)) abort();
}

}  // namespace
}  // namespace vekt::test

using namespace vekt::test;

// Every function here is looked up by name, so all are visible.
#pragma GCC visibility push(default)
extern "C" {

SoftVerbsControl* SoftVerbsControl() { return &g_control; }

void SoftVerbsFence() { std::lock_guard lock(g_mutex); }

int SoftVerbsRead(const int* field) {
  std::lock_guard lock(g_mutex);
  return *field;
}

void SoftVerbsWrite(int* field, int value) {
  std::lock_guard lock(g_mutex);
  *field = value;
}

ibv_device** ibv_get_device_list(int* count) {
  std::lock_guard lock(g_mutex);
  SetUpDevices();
  const int n = g_control.numDevices < kSoftMaxDevices ? g_control.numDevices : kSoftMaxDevices;
  for (int i = 0; i < n; i++) g_deviceList[i] = &g_devices[i].device;
  g_deviceList[n] = nullptr;
  if (count != nullptr) *count = n;
  return g_deviceList;
}

int ibv_query_device(ibv_context* context, ibv_device_attr* attr) {
  if (Fail(g_control.failQueryDevice)) return errno;
  SoftDevice* device = DeviceOf(context);
  if (device == nullptr) return EINVAL;
  const SoftDeviceConfig& config = g_control.devices[device - g_devices];
  *attr = ibv_device_attr{};
  attr->vendor_id = 0x5f;
  attr->max_qp = 4096;
  attr->max_qp_wr = config.maxQpWr;
  attr->max_sge = config.maxSge;
  attr->max_cq = 4096;
  attr->max_cqe = 65536;
  attr->max_mr = 4096;
  attr->max_pd = 64;
  attr->max_mr_size = ~0ULL;
  return 0;
}

ibv_comp_channel* ibv_create_comp_channel(ibv_context* context) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failCompChannel)) return nullptr;
  auto* channel = new ibv_comp_channel{};
  channel->context = context;
  channel->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_control.compChannelsCreated++;
  return channel;
}

// Non-blocking whatever the descriptor's flags: a caller waits on the descriptor.
int ibv_get_cq_event(ibv_comp_channel* channel, ibv_cq** cq, void** cqContext) {
  std::lock_guard lock(g_mutex);
  auto found = g_cqEvents.find(channel);
  if (found == g_cqEvents.end() || found->second.empty()) return errno = EAGAIN, -1;
  *cq = found->second.front();
  *cqContext = (*cq)->cq_context;
  found->second.pop_front();
  if (found->second.empty()) {
    uint64_t count;
    if (read(channel->fd, &count, sizeof(count)) != sizeof(count)) abort();
  }
  g_control.cqEventsTaken++;
  return 0;
}

void ibv_ack_cq_events(ibv_cq*, unsigned int count) {
  std::lock_guard lock(g_mutex);
  g_control.cqEventsAcked += static_cast<int>(count);
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
  std::lock_guard lock(g_mutex);
  g_cqEvents.erase(channel);
  close(channel->fd);
  delete channel;
  g_control.compChannelsDestroyed++;
  return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cqContext, ibv_comp_channel* channel,
                      int) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failCreateCq)) return nullptr;
  auto* cq = &(new SoftCq())->cq;
  g_control.cqsCreated++;
  cq->context = context;
  cq->channel = channel;
  cq->cq_context = cqContext;
  cq->cqe = cqe;
  g_control.lastCqEntries = cqe;
  return cq;
}

int ibv_destroy_cq(ibv_cq* cq) {
  std::lock_guard lock(g_mutex);
  if (auto found = g_cqEvents.find(cq->channel); found != g_cqEvents.end()) {
    std::erase(found->second, cq);
  }
  delete reinterpret_cast<SoftCq*>(cq);
  g_control.cqsDestroyed++;
  return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  if (Fail(g_control.failCreateQp)) return nullptr;
  return &MakeQp(pd, attr)->qp;
}

int ibv_destroy_qp(ibv_qp* qp) {
  DestroyQp(qp);
  return 0;
}

ibv_mr*(ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failRegMr)) return nullptr;
  static uint32_t nextKey = 1;
  auto* soft = new SoftMr{.mr = {}, .access = access};
  ibv_mr* mr = &soft->mr;
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  mr->lkey = mr->rkey = nextKey++;
  g_mrs[mr->lkey] = soft;
  g_control.mrsRegistered++;
  return mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
  std::lock_guard lock(g_mutex);
  g_mrs.erase(mr->lkey);
  delete reinterpret_cast<SoftMr*>(mr);
  g_control.mrsDeregistered++;
  return 0;
}

rdma_event_channel* rdma_create_event_channel() {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failEventChannel)) return nullptr;
  auto* channel = new rdma_event_channel{};
  channel->fd = eventfd(0, EFD_CLOEXEC);
  g_control.eventChannelsCreated++;
  return channel;
}

void SoftVerbsPushEvent(rdma_event_channel* channel, int type, rdma_cm_id* id, const void* data,
                        int length) {
  std::lock_guard lock(g_mutex);
  PushLocked(channel, type, id, data, length);
}

void rdma_destroy_event_channel(rdma_event_channel* channel) {
  std::lock_guard lock(g_mutex);
  for (SoftEvent* pending : g_events[channel]) delete pending;
  g_events.erase(channel);
  close(channel->fd);
  delete channel;
  g_control.eventChannelsDestroyed++;
}

int rdma_create_id(rdma_event_channel* channel, rdma_cm_id** id, void* context,
                   rdma_port_space ps) {
  std::lock_guard lock(g_mutex);
  if (Fail(g_control.failCreateId)) return -1;
  auto* made = new rdma_cm_id{};
  made->channel = channel;
  made->context = context;
  made->ps = ps;
  *id = made;
  g_control.idsCreated++;
  return 0;
}

int rdma_destroy_id(rdma_cm_id* id) {
  CloseSockets(id);
  std::unique_lock lock(g_mutex);
  ReleaseSourceLocked(id);
  // Its events still waiting on the channel go with it.
  if (auto found = g_events.find(id->channel); found != g_events.end()) {
    std::deque<SoftEvent*>& pending = found->second;
    const bool waited = !pending.empty();
    std::erase_if(pending, [id](SoftEvent* event) {
      if (event->event.id != id) return false;
      delete event;
      return true;
    });
    uint64_t count;
    if (waited && pending.empty() &&
        read(id->channel->fd, &count, sizeof(count)) != sizeof(count)) {
      abort();
    }
  }
  g_eventAcked.wait(lock, [id] { return g_eventsOut.count(id) == 0; });
  delete id;
  g_control.idsDestroyed++;
  return 0;
}

int rdma_bind_addr(rdma_cm_id* id, sockaddr* addr) {
  if (Fail(g_control.failBind)) return -1;
  if (addr->sa_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_in in;
  memcpy(&in, addr, sizeof(in));
  if (in.sin_addr.s_addr == INADDR_ANY) {
    memcpy(&id->route.addr.src_addr, &in, sizeof(in));
    return 0;
  }
  for (int i = 0; i < g_control.numDevices && i < kSoftMaxDevices; i++) {
    if (g_control.devices[i].ip != ntohl(in.sin_addr.s_addr)) continue;
    if (in.sin_port == 0) in.sin_port = htons(g_control.nextPort++);
    memcpy(&id->route.addr.src_addr, &in, sizeof(in));
    id->verbs = &g_devices[i].context;
    id->pd = &g_devices[i].pd;
    return 0;
  }
  errno = EADDRNOTAVAIL;
  return -1;
}

int rdma_listen(rdma_cm_id* id, int backlog) {
  if (Fail(g_control.failListen)) return -1;
  sockaddr_in in;
  memcpy(&in, &id->route.addr.src_addr, sizeof(in));
  if (g_control.betweenProcesses) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || listen(fd, backlog) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    std::lock_guard lock(g_mutex);
    auto* listener = new SoftListener{.fd = fd, .thread = {}};
    g_listeners[id] = listener;
    listener->thread = std::thread(ListenLoop, id, listener);
  }
  g_control.listens++;
  g_control.lastBacklog = backlog;
  g_control.lastListenPort = ntohs(in.sin_port);
  return 0;
}

int rdma_create_qp(rdma_cm_id* id, ibv_pd* pd, ibv_qp_init_attr* attr) {
  if (Fail(g_control.failCreateQp)) return -1;
  id->qp = &MakeQp(pd != nullptr ? pd : id->pd, attr, id)->qp;
  return 0;
}

// Joins two queue pairs as the two ends of one connection.
void SoftVerbsJoin(ibv_qp* a, ibv_qp* b) {
  std::lock_guard lock(g_mutex);
  reinterpret_cast<SoftQp*>(a)->peer = reinterpret_cast<SoftQp*>(b);
  reinterpret_cast<SoftQp*>(b)->peer = reinterpret_cast<SoftQp*>(a);
  a->state = b->state = IBV_QPS_RTS;
}

// Connection management between processes, while the switch allows it; without it these say
// they are not served, so a caller takes its failure path.
int rdma_resolve_addr(rdma_cm_id* id, sockaddr* src, sockaddr* dst, int) {
  std::lock_guard lock(g_mutex);
  if (!g_control.betweenProcesses) return errno = ENOSYS, -1;
  if (dst == nullptr || dst->sa_family != AF_INET) return errno = EAFNOSUPPORT, -1;
  if (g_control.failResolveAddr > 0) {
    g_control.failResolveAddr--;
    PushLocked(id->channel, RDMA_CM_EVENT_ADDR_ERROR, id, nullptr, 0, -EHOSTUNREACH);
    return 0;
  }
  sockaddr_in to, from{};
  memcpy(&to, dst, sizeof(to));
  if (src != nullptr) memcpy(&from, src, sizeof(from));
  // The device of the source address, or else the one on the destination's /24.
  const uint32_t want = ntohl(from.sin_addr.s_addr);
  int device = -1;
  for (int i = 0; i < g_control.numDevices && i < kSoftMaxDevices && device < 0; i++) {
    const uint32_t ip = g_control.devices[i].ip;
    if (want != INADDR_ANY ? ip == want : (ip >> 8) == (ntohl(to.sin_addr.s_addr) >> 8)) device = i;
  }
  if (device < 0) {
    PushLocked(id->channel, RDMA_CM_EVENT_ADDR_ERROR, id, nullptr, 0, -ENODEV);
    return 0;
  }
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(g_control.devices[device].ip);
  // A source port asked for is kept, so a client may come back from the port it used before.
  if (from.sin_port == 0) {
    const uint16_t port = HoldSourcePortLocked(id);
    if (port == 0) {
      PushLocked(id->channel, RDMA_CM_EVENT_ADDR_ERROR, id, nullptr, 0, -errno);
      return 0;
    }
    from.sin_port = htons(port);
  } else {
    ReleaseSourceLocked(id);
  }
  memcpy(&id->route.addr.src_addr, &from, sizeof(from));
  memcpy(&id->route.addr.dst_addr, &to, sizeof(to));
  id->verbs = &g_devices[device].context;
  id->pd = &g_devices[device].pd;
  PushLocked(id->channel, RDMA_CM_EVENT_ADDR_RESOLVED, id, nullptr, 0);
  return 0;
}

int rdma_resolve_route(rdma_cm_id* id, int) {
  std::lock_guard lock(g_mutex);
  if (!g_control.betweenProcesses) return errno = ENOSYS, -1;
  if (g_control.failResolveRoute > 0) {
    g_control.failResolveRoute--;
    PushLocked(id->channel, RDMA_CM_EVENT_ROUTE_ERROR, id, nullptr, 0, -ETIMEDOUT);
    return 0;
  }
  PushLocked(id->channel, RDMA_CM_EVENT_ROUTE_RESOLVED, id, nullptr, 0);
  return 0;
}

int rdma_connect(rdma_cm_id* id, rdma_conn_param* param) {
  std::lock_guard lock(g_mutex);
  if (!g_control.betweenProcesses) return errno = ENOSYS, -1;
  if (LinkOf(id) != nullptr || id->verbs == nullptr) return errno = EINVAL, -1;
  if (g_control.failConnect > 0) {
    g_control.failConnect--;
    PushLocked(id->channel, RDMA_CM_EVENT_CONNECT_ERROR, id, nullptr, 0, -ETIMEDOUT);
    return 0;
  }
  auto* link = new SoftLink{.id = id, .active = true};
  if (auto held = g_sources.find(id); held != g_sources.end()) {
    link->source = held->second;
    g_sources.erase(held);
  }
  memcpy(&link->to, &id->route.addr.dst_addr, sizeof(link->to));
  link->connectData =
      param != nullptr ? PrivateData(param->private_data, param->private_data_len) : std::string();
  g_links[id] = link;
  if (id->qp != nullptr) {
    auto* soft = reinterpret_cast<SoftQp*>(id->qp);
    soft->link = link;
    link->qp = soft;
  }
  g_control.connectsSent++;
  link->reader = std::thread(ReadLoop, link);
  return 0;
}

int rdma_accept(rdma_cm_id* id, rdma_conn_param* param) {
  std::lock_guard lock(g_mutex);
  SoftLink* link = LinkOf(id);
  if (link == nullptr) return errno = ENOSYS, -1;
  if (link->qp == nullptr || link->decided || link->down) return errno = EINVAL, -1;
  link->decided = link->established = true;
  link->qp->qp.state = IBV_QPS_RTS;
  g_control.accepts++;
  const std::string data =
      param != nullptr ? PrivateData(param->private_data, param->private_data_len) : std::string();
  Queue(link, Frame(kAcceptFrame, 0, data));
  PushLocked(id->channel, RDMA_CM_EVENT_ESTABLISHED, id, nullptr, 0);
  return 0;
}

int rdma_reject(rdma_cm_id* id, const void* data, uint8_t length) {
  std::lock_guard lock(g_mutex);
  g_control.rejects++;
  if (SoftLink* link = LinkOf(id); link != nullptr && !link->decided) {
    link->decided = true;
    Queue(link, Frame(kRejectFrame, 0, PrivateData(data, length)));
  }
  return 0;
}

int rdma_disconnect(rdma_cm_id* id) {
  std::lock_guard lock(g_mutex);
  SoftLink* link = LinkOf(id);
  if (link == nullptr) return errno = ENOSYS, -1;
  if (!link->established || link->down) return errno = EINVAL, -1;
  Queue(link, Frame(kDisconnectFrame, 0, {}));
  Break(link);
  return 0;
}
void rdma_destroy_qp(rdma_cm_id* id) {
  if (id->qp == nullptr) return;
  DestroyQp(id->qp);
  id->qp = nullptr;
}
int rdma_get_cm_event(rdma_event_channel* channel, rdma_cm_event** event) {
  std::lock_guard lock(g_mutex);
  auto found = g_events.find(channel);
  if (found == g_events.end() || found->second.empty()) return errno = EAGAIN, -1;
  *event = &found->second.front()->event;
  found->second.pop_front();
  g_eventsOut[(*event)->id]++;
  if (found->second.empty()) {
    uint64_t count;
    if (read(channel->fd, &count, sizeof(count)) != sizeof(count)) abort();
  }
  g_control.eventsTaken++;
  return 0;
}

int rdma_ack_cm_event(rdma_cm_event* event) {
  std::lock_guard lock(g_mutex);
  if (auto out = g_eventsOut.find(event->id); out != g_eventsOut.end() && --out->second == 0) {
    g_eventsOut.erase(out);
    g_eventAcked.notify_all();
  }
  delete reinterpret_cast<SoftEvent*>(event);
  g_control.eventsAcked++;
  return 0;
}
__be16 rdma_get_dst_port(rdma_cm_id* id) {
  sockaddr_in to;
  memcpy(&to, &id->route.addr.dst_addr, sizeof(to));
  return to.sin_port;
}

}  // extern "C"
#pragma GCC visibility pop
