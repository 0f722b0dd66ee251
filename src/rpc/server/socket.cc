#include "rpc/server/socket.h"

#include <sys/epoll.h>

#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "rpc/binding/binding.h"
#include "rpc/onc/onc_reader.h"
#include "rpc/rpc_log.h"
#include "rpc/server/frame_reader.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kHangUps = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
constexpr uint32_t kReading = EPOLLET | EPOLLIN | kHangUps;

struct Registration {
  int operation;
  uint32_t events;
  const char* name;
};

// In the order of Interest.
constexpr Registration kRegistrations[] = {
    {EPOLL_CTL_ADD, kReading, "epoll-ctl-add pollin for read events"},
    {EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT | kHangUps, "epoll-ctl-add pollout for connect"},
    {EPOLL_CTL_MOD, kReading, "epoll-ctl-mod pollin mark socket connected"},
    {EPOLL_CTL_MOD, kReading | EPOLLOUT, "epoll-ctl-mod pollin/out addwrite"},
    {EPOLL_CTL_MOD, kReading, "epoll-ctl-mod pollin rmwrite"},
    {EPOLL_CTL_ADD, EPOLLIN | kHangUps, "epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket"},
};

// The ONC port speaks ONC RPC; every other socket, the frames of this system.
std::unique_ptr<MessageReader> MakeReader(RpcSocket& socket) {
  const uint16_t portONC = socket.server().listeners().portONC();
  if (portONC != 0 && socket.srcPort() == portONC) return std::make_unique<OncRecordReader>(socket);
  return std::make_unique<FrameReader>(socket);
}

}  // namespace

RpcSocket::RpcSocket(RpcServer& server, UniqueFd fd, uint16_t srcPort)
    : server_(server),
      fd_(std::move(fd)),
      srcPort_(srcPort),
      input_(*this),
      bulk_(*this),
      reader_(MakeReader(*this)) {}

RpcSocket::~RpcSocket() = default;

bool RpcSocket::secure() const {
  return conn() != nullptr ? conn()->binding_->secure_ : partOfSecureCluster.load();
}

std::string RpcSocket::PeerText() const {
  IpAddr ip;
  uint16_t port = 0;
  RpcBinding::GetPeer(fd(), &ip, &port);
  return StringPrintf("[%s]:%u", ip.toString().c_str(), port);
}

int RpcSocket::Watch(Interest interest) {
  const Registration& wanted = kRegistrations[static_cast<int>(interest)];
  VEKT_RPC_LOG(server_, 5, "%s %d", wanted.name, fd());
  return Register(wanted.operation, readPaused_ ? wanted.events & ~EPOLLIN : wanted.events,
                  wanted.name);
}

int RpcSocket::Register(int operation, uint32_t events, const char* name) {
  epoll_event event = {.events = events, .data = {.ptr = this}};
  if (epoll_ctl(server_.loop().epollFd(), operation, fd(), &event) == 0) return 0;
  const int err = errno;
  ReportSystemError(name, err);
  return err;
}

void RpcSocket::PauseReading(bool pause, bool keepWrite) {
  if (closed()) return;
  readPaused_ = pause;
  const uint32_t output = keepWrite ? uint32_t{EPOLLOUT} : 0;
  if (pause) {
    VEKT_RPC_LOG(server_, 5, "stop-read-notify %d", fd());
    // The peer's hang-up stays, so that a paused socket still learns that it has gone.
    (void)Register(EPOLL_CTL_MOD, (kReading & ~EPOLLIN) | output,
                   "epoll-ctl-mod pollin/out stop-read-notify");
    return;
  }
  (void)Register(EPOLL_CTL_MOD, kReading | output, "epoll-ctl-mod pollin/out resume-read-notify");
  // Input that came while paused may raise no new edge.
  input_.MarkReadable();
  ScheduleRead();
}

void RpcSocket::ScheduleRead() {
  readScheduled_ = true;
  server_.loop().Schedule(*this);
}

void RpcSocket::ScheduleWrite() {
  writeScheduled_ = true;
  server_.loop().Schedule(*this);
}

void RpcSocket::ScheduleWriteBeforeData() {
  writeBeforeData_ = true;
  ScheduleWrite();
}

void RpcSocket::HandleEvents(uint32_t events) {
  if (closed()) return;
  if (events & kHangUps) {
    VEKT_RPC_LOG(server_, 2,
                 "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x", fd(),
                 events, events & EPOLLERR, events & EPOLLHUP, events & EPOLLRDHUP,
                 events & EPOLLOUT, events & EPOLLIN);
    // A peer that ended the stream in order may have sent its last frames with the end, such as
    // the answer of a server that then exits: they are read first, and the read that meets the end
    // closes the socket. A connection in error is dropped as it stands.
    if ((events & EPOLLIN) && !(events & EPOLLERR) && !readPaused_) DrainToTheEnd();
    if (!closed()) CloseSocket(ECONNRESET);
    return;
  }
  const auto isONC = [this] { return srcPort_ == server_.listeners().portONC(); };
  if ((events & EPOLLOUT) && conn() != nullptr) {
    VEKT_RPC_LOG(server_, 5, "Pollout: sock %d, isONC %d", fd(), isONC());
    conn()->NotifyReadyToWrite();
  }
  if ((events & EPOLLIN) && !closed()) {
    VEKT_RPC_LOG(server_, 5, "Data: sock %d, isONC %d", fd(), isONC());
    input_.MarkReadable();
    DataArrived();
  }
}

void RpcSocket::ServeScheduled() {
  if (std::exchange(readScheduled_, false)) DataArrived();
  writeBeforeData_ = false;
  if (std::exchange(writeScheduled_, false) && !closed()) conn()->writer_.Flush();
}

void RpcSocket::DataArrived() {
  if (readPaused_) return;
  input_.StartTurn();
  ReadResult result = ReadResult::kDone;
  while (result == ReadResult::kDone && !closed()) {
    // A call started from the handling of the frame before the data, to go out at once: the peer
    // then works on it while the data is read.
    if (bulk_.pending() && std::exchange(writeBeforeData_, false) && writeScheduled_ &&
        conn() != nullptr) {
      writeScheduled_ = false;
      conn()->writer_.Flush();
      continue;
    }
    result = bulk_.pending() ? bulk_.Step() : reader_->Step();
  }
  if (!closed() && input_.TurnRanOut()) ScheduleRead();
}

void RpcSocket::DrainToTheEnd() {
  input_.MarkReadable();
  DataArrived();
  // The peer sends nothing more, so what is left is bounded by the socket's buffer.
  while (!closed() && std::exchange(readScheduled_, false)) DataArrived();
}

ReadResult RpcSocket::CloseSocket(int err) {
  if (conn() != nullptr) {
    conn()->CloseConnection(err);
  } else if (!closed()) {
    Shut(err);
  }
  return ReadResult::kClosed;
}

void RpcSocket::Shut(int err) {
  VEKT_RPC_LOG(server_, 5, "Removed socket from listen %d", fd());
  // First, so that a thread that looks for the socket by its descriptor finds it whole or not at
  // all: the descriptor's number may soon belong to someone else.
  shut_ = true;
  server_.loop().Retire(*this, /*mayGetEvents=*/lostFd_);
  set_conn(nullptr);
  bulk_.SocketClosed(err);
  if (lostFd_) {
    (void)fd_.release();
  } else {
    // A forked child may hold the descriptor too, and then closing ours would not end the watch.
    epoll_ctl(server_.loop().epollFd(), EPOLL_CTL_DEL, fd(), nullptr);
    fd_.reset();
  }
}

}  // namespace vekt::fs
