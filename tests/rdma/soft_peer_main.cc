// A peer of its own process for the software verbs layer's tests: it listens on an address,
// accepts a connect whose private data is the one it was given and rejects others, and then does
// what its standard input asks, answering each line on standard output.
//
//   soft_peer LAYER ADDRESS PORT PRIVATE-DATA [ACCEPT-HEX]
//
// PRIVATE-DATA is text, or hex after "hex:"; an accept carries "welcome", or the bytes of
// ACCEPT-HEX.
//
// It prints "ready WINDOW-ADDRESS WINDOW-KEY SHOWN-ADDRESS SHOWN-KEY" once listening: a window of
// 1 MiB that peers may read and write, and 4 KiB they may only read. Commands:
//   fill OFFSET TEXT             puts TEXT into the window
//   show OFFSET LENGTH           prints that much of the window
//   sum OFFSET LENGTH            prints a checksum of that much of the window
//   write|read OFFSET LENGTH ADDRESS KEY
//                                moves the window's bytes to or from the connected peer's memory
//   send TEXT                    sends TEXT into the peer's posted receive
//   received                     prints "got STATUS TEXT" for each receive that completed
//   refuse N                     has the listener reject the next N connects unseen
//   connect ADDRESS PORT HEX     connects from this peer's address, with private data given in
//                                hex, and prints how it ended: "connected DATA" or "ended EVENT
//                                STATUS DATA"
//   disconnect                   disconnects
//   quit                         tears everything down and prints what is left
// Events print as they come: "request DATA accepted|rejected", "established", "disconnected".
#include <arpa/inet.h>
#include <dlfcn.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <poll.h>
#include <rdma/rdma_cma.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

#include "tests/support/soft_verbs/soft_verbs.h"

namespace {

#define PEER_FUNCTIONS(X)       \
  X(ibv_get_device_list)        \
  X(ibv_create_cq)              \
  X(ibv_destroy_cq)             \
  X(ibv_reg_mr)                 \
  X(ibv_dereg_mr)               \
  X(rdma_create_event_channel)  \
  X(rdma_destroy_event_channel) \
  X(rdma_create_id)             \
  X(rdma_destroy_id)            \
  X(rdma_bind_addr)             \
  X(rdma_listen)                \
  X(rdma_resolve_addr)          \
  X(rdma_resolve_route)         \
  X(rdma_connect)               \
  X(rdma_accept)                \
  X(rdma_reject)                \
  X(rdma_disconnect)            \
  X(rdma_create_qp)             \
  X(rdma_destroy_qp)            \
  X(rdma_get_cm_event)          \
  X(rdma_ack_cm_event)

#define PEER_DECLARE(name) decltype(&::name) p_##name;
PEER_FUNCTIONS(PEER_DECLARE)
#undef PEER_DECLARE

constexpr size_t kWindow = 1 << 20;
constexpr size_t kShown = 4 << 10;
constexpr int kReceives = 8;
constexpr size_t kReceiveSize = 4096;

vekt::test::SoftVerbsControl* g_soft;
vekt::test::SoftVerbsFenceFunc* g_fence;
rdma_event_channel* g_channel;
rdma_cm_id* g_listenId;
rdma_cm_id* g_conn;  // The one connection served at a time.
rdma_cm_id* g_out;   // A connect of this peer's, until it ends.
std::string g_outData;
sockaddr_in g_address;
ibv_cq* g_cq;
char g_window[kWindow];
char g_shown[kShown];
char g_receives[kReceives][kReceiveSize];
ibv_mr* g_windowMr;
ibv_mr* g_shownMr;
ibv_mr* g_receiveMr;
std::deque<ibv_wc> g_got;  // Receive completions not yet printed.
std::string g_expected;
std::string g_acceptData = "welcome";

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void PostReceive(int slot) {
  ibv_sge sge{reinterpret_cast<uintptr_t>(g_receives[slot]), kReceiveSize, g_receiveMr->lkey};
  ibv_recv_wr wr{};
  wr.wr_id = static_cast<uint64_t>(slot);
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  ibv_post_recv(g_conn->qp, &wr, &bad);
}

void DropConnection() {
  if (g_conn == nullptr) return;
  p_rdma_destroy_qp(g_conn);
  p_rdma_destroy_id(g_conn);
  g_conn = nullptr;
}

void OnOutEvent(rdma_cm_event_type type, int status, const std::string& data) {
  if (type == RDMA_CM_EVENT_ADDR_RESOLVED) {
    p_rdma_resolve_route(g_out, 1000);
    return;
  }
  if (type == RDMA_CM_EVENT_ROUTE_RESOLVED) {
    ibv_qp_init_attr attr{};
    attr.send_cq = attr.recv_cq = g_cq;
    attr.qp_type = IBV_QPT_RC;
    p_rdma_create_qp(g_out, g_out->pd, &attr);
    rdma_conn_param param{};
    param.private_data = g_outData.data();
    param.private_data_len = static_cast<uint8_t>(g_outData.size());
    p_rdma_connect(g_out, &param);
    return;
  }
  std::string hex;
  for (unsigned char c : data) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  Say(type == RDMA_CM_EVENT_ESTABLISHED
          ? "connected " + hex
          : "ended " + std::to_string(type) + " " + std::to_string(status) + " " + hex);
  p_rdma_destroy_qp(g_out);
  p_rdma_destroy_id(g_out);
  g_out = nullptr;
}

void OnEvent() {
  rdma_cm_event* event = nullptr;
  while (p_rdma_get_cm_event(g_channel, &event) == 0) {
    const rdma_cm_event_type type = event->event;
    const int status = event->status;
    rdma_cm_id* id = event->id;
    const std::string data(static_cast<const char*>(event->param.conn.private_data),
                           event->param.conn.private_data_len);
    p_rdma_ack_cm_event(event);
    if (id == g_out && id != nullptr) {
      OnOutEvent(type, status, data);
      continue;
    }
    if (type == RDMA_CM_EVENT_CONNECT_REQUEST) {
      if (data != g_expected || g_conn != nullptr) {
        p_rdma_reject(id, "wrong", 5);
        p_rdma_destroy_id(id);
        Say("request " + data + " rejected");
        continue;
      }
      g_conn = id;
      ibv_qp_init_attr attr{};
      attr.send_cq = attr.recv_cq = g_cq;
      attr.qp_type = IBV_QPT_RC;
      attr.cap.max_send_wr = attr.cap.max_recv_wr = 64;
      attr.cap.max_send_sge = attr.cap.max_recv_sge = 8;
      p_rdma_create_qp(id, id->pd, &attr);
      for (int i = 0; i < kReceives; i++) PostReceive(i);
      rdma_conn_param param{};
      param.private_data = g_acceptData.data();
      param.private_data_len = static_cast<uint8_t>(g_acceptData.size());
      p_rdma_accept(id, &param);
      Say("request " + data + " accepted");
    } else if (type == RDMA_CM_EVENT_ESTABLISHED) {
      Say("established");
    } else if (type == RDMA_CM_EVENT_DISCONNECTED) {
      DropConnection();
      Say("disconnected");
    }
  }
}

// Waits for the completion of the one request this peer has out; receives met on the way wait
// for "received".
int WaitSent() {
  for (;;) {
    ibv_wc wc;
    if (ibv_poll_cq(g_cq, 1, &wc) != 1) continue;
    if (wc.opcode == IBV_WC_RECV) {
      g_got.push_back(wc);
      continue;
    }
    return wc.status;
  }
}

int Post(ibv_wr_opcode opcode, size_t offset, uint32_t length, uint64_t remote, uint32_t key) {
  if (g_conn == nullptr || offset + length > kWindow) return -1;
  ibv_sge sge{reinterpret_cast<uintptr_t>(g_window + offset), length, g_windowMr->lkey};
  ibv_send_wr wr{};
  wr.wr_id = 1;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = opcode;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.rdma.remote_addr = remote;
  wr.wr.rdma.rkey = key;
  ibv_send_wr* bad = nullptr;
  if (ibv_post_send(g_conn->qp, &wr, &bad) != 0) return -1;
  return WaitSent();
}

void OnCommand(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  size_t offset = 0;
  uint32_t length = 0;
  if (verb == "fill") {
    std::string text;
    in >> offset >> text;
    if (offset + text.size() <= kWindow) memcpy(g_window + offset, text.data(), text.size());
    Say("filled");
  } else if (verb == "show") {
    in >> offset >> length;
    Say(offset + length <= kWindow ? std::string(g_window + offset, length) : "");
  } else if (verb == "sum") {
    in >> offset >> length;
    uint64_t sum = 14695981039346656037ULL;  // FNV-1a.
    for (size_t i = offset; i < offset + length && i < kWindow; i++) {
      sum = (sum ^ static_cast<uint8_t>(g_window[i])) * 1099511628211ULL;
    }
    Say(std::to_string(sum));
  } else if (verb == "write" || verb == "read") {
    uint64_t remote = 0;
    uint32_t key = 0;
    in >> offset >> length >> remote >> key;
    const int status =
        Post(verb == "write" ? IBV_WR_RDMA_WRITE : IBV_WR_RDMA_READ, offset, length, remote, key);
    Say("done " + std::to_string(status));
  } else if (verb == "send") {
    std::string text;
    in >> text;
    memcpy(g_window, text.data(), std::min(text.size(), kWindow));
    Say("done " + std::to_string(Post(IBV_WR_SEND, 0, static_cast<uint32_t>(text.size()), 0, 0)));
  } else if (verb == "received") {
    ibv_wc wc;
    while (ibv_poll_cq(g_cq, 1, &wc) == 1) g_got.push_back(wc);
    std::string all = "got";
    for (const ibv_wc& got : g_got) {
      all += " " + std::to_string(got.status) + ":" +
             std::string(g_receives[got.wr_id], got.status == IBV_WC_SUCCESS ? got.byte_len : 0);
      if (got.status == IBV_WC_SUCCESS) PostReceive(static_cast<int>(got.wr_id));
    }
    g_got.clear();
    Say(all);
  } else if (verb == "refuse") {
    in >> g_soft->refuseConnects;
    Say("refusing");
  } else if (verb == "connect") {
    std::string address, hex;
    int port = 0;
    in >> address >> port >> hex;
    g_outData = FromHex(hex);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    sockaddr_in from = g_address;
    from.sin_port = 0;
    if (g_out != nullptr || p_rdma_create_id(g_channel, &g_out, nullptr, RDMA_PS_TCP) != 0 ||
        p_rdma_resolve_addr(g_out, reinterpret_cast<sockaddr*>(&from),
                            reinterpret_cast<sockaddr*>(&to), 1000) != 0) {
      Say("not connecting");
    }
  } else if (verb == "disconnect") {
    Say(g_conn != nullptr && p_rdma_disconnect(g_conn) == 0 ? "disconnecting" : "not connected");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: soft_peer LAYER ADDRESS PORT PRIVATE-DATA [ACCEPT-HEX]\n");
    return 2;
  }
  void* layer = dlopen(argv[1], RTLD_NOW);
  if (layer == nullptr) return 2;
#define PEER_RESOLVE(name) p_##name = reinterpret_cast<decltype(p_##name)>(dlsym(layer, #name));
  PEER_FUNCTIONS(PEER_RESOLVE)
#undef PEER_RESOLVE
  g_soft = reinterpret_cast<vekt::test::SoftVerbsControlFunc*>(dlsym(layer, "SoftVerbsControl"))();
  g_fence = reinterpret_cast<vekt::test::SoftVerbsFenceFunc*>(dlsym(layer, "SoftVerbsFence"));
  g_expected = argv[4];
  if (g_expected.starts_with("hex:")) g_expected = FromHex(g_expected.substr(4));
  if (argc == 6) g_acceptData = FromHex(argv[5]);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) return 2;
  g_address = address;
  g_soft->betweenProcesses = true;
  g_soft->numDevices = 1;
  g_soft->devices[0] = {.ibdevPath = {},
                        .ip = ntohl(address.sin_addr.s_addr),
                        .maxQpWr = 1024,
                        .maxSge = 8,
                        .transport = 0};
  p_ibv_get_device_list(nullptr);
  g_channel = p_rdma_create_event_channel();
  if (p_rdma_create_id(g_channel, &g_listenId, nullptr, RDMA_PS_TCP) != 0 ||
      p_rdma_bind_addr(g_listenId, reinterpret_cast<sockaddr*>(&address)) != 0 ||
      p_rdma_listen(g_listenId, 8) != 0) {
    perror("listen");
    return 1;
  }
  g_cq = p_ibv_create_cq(g_listenId->verbs, 256, nullptr, nullptr, 0);
  const int remote = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
  g_windowMr = p_ibv_reg_mr(g_listenId->pd, g_window, kWindow, remote);
  g_shownMr = p_ibv_reg_mr(g_listenId->pd, g_shown, kShown,
                           IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  g_receiveMr =
      p_ibv_reg_mr(g_listenId->pd, g_receives, sizeof(g_receives), IBV_ACCESS_LOCAL_WRITE);
  memcpy(g_shown, "shown bytes", 11);
  Say("ready " + std::to_string(reinterpret_cast<uintptr_t>(g_window)) + " " +
      std::to_string(g_windowMr->rkey) + " " +
      std::to_string(reinterpret_cast<uintptr_t>(g_shown)) + " " + std::to_string(g_shownMr->rkey));

  std::string input;
  for (bool open = true; open;) {
    pollfd wait[2] = {{g_channel->fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) continue;
    if (wait[0].revents & POLLIN) OnEvent();
    if (wait[1].revents & (POLLIN | POLLHUP)) {
      char chunk[512];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
      if (n <= 0) break;
      input.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line == "quit") open = false;
        if (!open) break;
        // The connected peer may have written into the window before asking, and may write
        // again once answered: the window is read between two passes through the layer's lock.
        g_fence();
        OnCommand(line);
        g_fence();
      }
    }
  }
  DropConnection();
  for (ibv_mr* mr : {g_windowMr, g_shownMr, g_receiveMr}) p_ibv_dereg_mr(mr);
  p_ibv_destroy_cq(g_cq);
  p_rdma_destroy_id(g_listenId);
  p_rdma_destroy_event_channel(g_channel);
  Say("left ids " + std::to_string(g_soft->idsCreated - g_soft->idsDestroyed) + " qps " +
      std::to_string(g_soft->qpsCreated - g_soft->qpsDestroyed) + " mrs " +
      std::to_string(g_soft->mrsRegistered - g_soft->mrsDeregistered));
  return 0;
}
