/*
 * Waits on one epoll set for all listening sockets of a server and passes admitted connections to
 * its event loop. Listen adds a socket to the set, and AcceptRequests takes one event at a time
 * and hands it to HandleEvent, which either accepts a connection or replaces a broken listener.
 * Open must come first, because it creates the set. The subnet lists may change meanwhile, under
 * the mutex.
 */
#include "rpc/server/acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <utility>

#include "base/new_fd.h"
#include "base/strings.h"
#include "rpc/binding/dial.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kHangUps = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// After a failure such as running out of descriptors, the connection is still there to be accepted.
constexpr int kAcceptRetryMillis = 10;

}  // namespace

int Acceptor::Open() {
  epollAcceptFd_.reset(MakeAboveStdio([] { return epoll_create1(EPOLL_CLOEXEC); }));
  if (epollAcceptFd_) return 0;
  // Saved first, because reporting may itself change errno.
  const int err = errno;
  ReportSystemError("epoll accept create", err);
  return err;
}

int Acceptor::Listen(uint16_t port, PortType portType, int portIdx) {
  ListenSockets& listeners = server_.listeners();
  const int result = listeners.Listen(port, portType, portIdx);
  if (result < 0) return result;
  // The ONC listener has a place of its own; the others are found by index.
  const int sock = portType == PT_ONC ? listeners.sockONC() : listeners.sock(portIdx);
  VEKT_RPC_LOG(server_, 5, "epoll-ctl-add pollin for listen %d", sock);
  epoll_event event = {.events = EPOLLIN | kHangUps, .data = {.fd = sock}};
  if (epoll_ctl(epollAcceptFd_.get(), EPOLL_CTL_ADD, sock, &event) == 0) return result;
  const int err = errno;
  ReportSystemError("epoll-ctl-add pollin for listen", err);
  // Negated, so that callers can tell an error from a result of 0 or more.
  return -err;
}

void Acceptor::AcceptRequests() {
  SetMyCpuQid(CpuQid{0}, server_.iid());
  for (;;) {
    epoll_event event;
    // Without a timeout this does not return 0, so anything not positive is an error. The set is
    // level-triggered: a listener with more connections waiting is reported again, and one accept
    // per event is enough.
    const int ready = epoll_wait(epollAcceptFd_.get(), &event, 1, -1);
    if (ready > 0) {
      HandleEvent(event.data.fd, event.events);
    } else if (const int err = errno; err != EINTR) {
      VEKT_LOG("*** epoll on accept thread failed %d, error %d %s", ready, err, ErrnoText(err));
    }
  }
}

void Acceptor::HandleEvent(int sock, uint32_t events) {
  const ListenSockets& listeners = server_.listeners();
  const int portIdx = listeners.IsListenSocket(sock);
  // The set holds only listeners, so one without a regular index is the ONC socket.
  const bool isONC = portIdx < 0;
  const uint16_t port = isONC ? listeners.portONC() : listeners.port(portIdx);
  if (!(events & kHangUps)) return Accept(sock, port, isONC);

  VEKT_RPC_LOG(server_, 3, "Pollerr: sock %d, err %x", sock, events);
  // Left in the set, a socket with a standing error would be reported again at once, and the
  // thread would spin.
  epoll_ctl(epollAcceptFd_.get(), EPOLL_CTL_DEL, sock, nullptr);
  if (!isONC) (void)Listen(port, PT_Regular, portIdx);  // It logs its own failure.
}

void Acceptor::Accept(int sock, uint16_t srcPort, bool isONC) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  UniqueFd fd(MakeAboveStdio(
      [&] { return accept4(sock, generic, &length, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
  if (!fd) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR) return;
    VEKT_LOG_THROTTLED("Accept error %d", err);
    // A sleep. The waiting connection keeps the listener readable, so the loop would otherwise
    // retry without pause. After ECONNABORTED that connection is gone, and the next can be tried
    // at once.
    if (err != ECONNABORTED) poll(nullptr, 0, kAcceptRetryMillis);
    return;
  }
  IpAddr peer;
  peer.CopyFrom(generic);
  // Returning here closes the new socket, because fd still owns it.
  if (!Admits(peer, isONC)) return;
  VEKT_RPC_LOG(server_, 3, "Accept on %d: newsock %d", sock, fd.get());
  StartKeepalive(fd.get());
  const int on = 1;
  // Lets small replies leave at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // A failure has been logged, and the peer sees its connection closed.
  (void)server_.loop().AddSocket(std::move(fd), srcPort, Interest::kAddAccepted);
}

bool Acceptor::Admits(const IpAddr& peer, bool isONC) {
  std::lock_guard lock(mutex_);
  // Each kind of port has its own list; an ONC peer is not checked against the white-list, nor the
  // reverse.
  if ((isONC ? oncSubnets_ : whiteList_).Admits(peer)) return true;
  if (isONC) {
    VEKT_RPC_LOG(server_, 1, "Closing ONC %d request from unmatched ip %s", isONC, peer);
  } else {
    VEKT_RPC_LOG(server_, 1, "Not in white-list, rejecting %s", peer);
  }
  return false;
}

void Acceptor::InitWhiteList(std::string_view subnets) {
  // Parsed before locking, so that the accept thread is held up only for the assignment.
  // Connections already accepted are not checked again.
  const SubnetList parsed = SubnetList::WhiteList(subnets);
  std::lock_guard lock(mutex_);
  whiteList_ = parsed;
}

void Acceptor::SetOncSubnets(const SubnetList& subnets) {
  std::lock_guard lock(mutex_);
  oncSubnets_ = subnets;
}

}  // namespace vekt::fs
