#include "rpc/server/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/new_fd.h"
#include "base/strings.h"
#include "dispatch/brief_watch.h"
#include "dispatch/dispatch.h"
#include "dispatch/idle_workers.h"
#include "dispatch/thread_pool.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rpc_log.h"
#include "rpc/server/loop_watch.h"
#include "rpc/server/server.h"
#include "rpc/server/watch_cap.h"

namespace vekt::fs {
namespace {

// A timed event runs only once the cached clock is past it.
constexpr int kTimerSlackMillis = 10;

// Passes over a busy queue before the sockets are served. More than one lets frames gather.
constexpr int kPassesPerRound = 4;

// Enough to read a request's data, answer it and complete the answer without a poll in between.
constexpr int kRoundsPerTurn = 3;

}  // namespace

int EventLoop::Open() {
  epollFd_.reset(MakeAboveStdio([] { return epoll_create1(EPOLL_CLOEXEC); }));
  if (!epollFd_) {
    const int err = errno;
    ReportSystemError("epoll create", err);
    return err;
  }
  wakeFd_.reset(MakeAboveStdio([] { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }));
  epoll_event event = {.events = EPOLLIN, .data = {.ptr = &wakeFd_}};
  if (!wakeFd_ || epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0) {
    const int err = errno;
    ReportSystemError("wake eventfd", err);
    return err;
  }
  return 0;
}

bool EventLoop::Wake() {
  if (wakePending_.exchange(true)) return false;
  // Work has been posted, so no call may start in the loop's place ahead of it.
  idle_.store(false);
  const uint64_t one = 1;
  return write(wakeFd_.get(), &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

void EventLoop::Runner() {
  // Held for good, but for the waits in Poll.
  ownership_.lock();
  const CpuQid queue = GetRPCQid(server_.moduleIdx());
  SetMyCpuQid(queue, server_.iid());
  server_.bindings().timer().StartCallTimer();
  constexpr auto wake = [](void* server) { static_cast<RpcServer*>(server)->Wake(); };
  GlobalDispatch::SetWakeHook(server_.iid(), queue, wake, &server_);
  // The wakes that a turn makes, such as a flusher's for a put's answer, wait until the turn is
  // over (Poll): the requests that the turn's completions posted go out first, unless the turn
  // ended at its bounds with some still to write, and a thread that comes to start one while the
  // wakes are being made finds the loop lent.
  HeldWakes wakes;
  for (;;) {
    const bool workLeft = Work();
    retired_.clear();
    Poll(workLeft ? 0 : MillisToFirstTimer(), wakes);
  }
}

// Runs the queue and the scheduled sockets, which make work for each other, for a bounded time.
// Returns whether work is left.
//
// The completions that a pass or a socket's turn hands to the high-priority pool go to it together
// at the end: the loop never waits for them, and a pass over many replies then takes the pool's
// lock once rather than once a reply, against the workers taking them.
bool EventLoop::Work() {
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    bool moreToDispatch = true;
    for (int pass = 0; moreToDispatch && pass < kPassesPerRound; ++pass) {
      const VektThreadPool::HeldHighPriHandles held;
      moreToDispatch = GlobalDispatch::Dispatch(true);
    }
    if (scheduled_.empty()) return moreToDispatch;
    const VektThreadPool::HeldHighPriHandles held;
    ServeScheduled();
  }
  return true;
}

void EventLoop::ServeScheduled() {
  GlobalDispatch::MarkInDispatch();
  ServeSockets();
}

void EventLoop::ServeSockets() {
  // A socket that schedules itself again waits for the next round.
  for (size_t count = scheduled_.size(); count > 0 && !scheduled_.empty(); --count) {
    scheduled_.PopFront()->ServeScheduled();
  }
}

// The rounds of Work, without the queue, which stays the loop's. What they leave goes to the loop.
void EventLoop::ServeScheduledInPlace() {
  for (int round = 0; round < kRoundsPerTurn && !scheduled_.empty(); ++round) ServeSockets();
  if (!scheduled_.empty()) Wake();
}

bool EventLoop::QueueHasWork() const {
  return GlobalDispatch::HasWaitingWork(server_.iid(), GetRPCQid(server_.moduleIdx()));
}

int EventLoop::MillisToFirstTimer() const {
  timeval gap;
  if (!GlobalDispatch::TimeTillFirstEvent(&gap, nullptr)) return -1;
  return PollTimeoutMillis(static_cast<int>(gap.tv_sec * 1000 + gap.tv_usec / 1000) +
                           kTimerSlackMillis);
}

void EventLoop::Poll(int timeoutMillis, HeldWakes& wakes) {
  epoll_event events[MaxEvents];
  // Only a loop that is about to sleep lends its place: one with work left is back at once.
  const bool lend = timeoutMillis != 0;
  if (lend) {
    // Not while a wake is pending, as Wake says; the two orders of their stores and loads both end
    // with the loop not lent.
    idle_.store(true);
    if (wakePending_.load()) idle_.store(false);
    ownership_.unlock();
  }
  // Made before the wait, so none waits for a later event; once lent, so that a caller who comes
  // meanwhile writes its request itself rather than wait for these system calls.
  wakes.WakeHeld();
  // A loop woken by its sockets or a wake last time (or that had work left) is likely to be woken
  // again soon: it looks for a while before it sleeps, which spares its thread a wake-up when the
  // answer comes within the look. One that only timed out sleeps at once, so an idle loop spends
  // no processor on looking, and the guard stops the looks while they mostly find nothing or the
  // thread is being preempted. Only the loop's own thread polls, so both are that thread's. Of the
  // process's loops only so many look at once (`WatchCap`); the others sleep at once.
  thread_local bool recentlyWoken = false;
  thread_local WatchGuard guard(kLoopWatchLimits, &WatchGuard::ThisThreadsPreemptions);
  int ready = 0;
  if (lend && recentlyWoken && guard.ShouldWatch()) {
    if (const WatchPlace place; place) {
      const bool caught = WatchBriefly([&] {
        ready = epoll_wait(epollFd_.get(), events, MaxEvents, 0);
        return ready != 0;
      });
      guard.Watched(caught);
    }
  }
  if (ready == 0) ready = epoll_wait(epollFd_.get(), events, MaxEvents, timeoutMillis);
  const int err = errno;
  recentlyWoken = !lend || ready > 0;
  if (lend) {
    idle_.store(false, std::memory_order_relaxed);
    ownership_.lock();
  }
  GlobalDispatch::MarkInDispatch();
  // Whatever woke us, the queue is looked at next, and that is all that a poke asks for.
  server_.poker().Acknowledge();
  if (ready < 0 && (err != EINTR || server_.tracelevel() >= 3)) {
    VEKT_LOG("*** epoll failed %d, error %d %s", ready, err, ErrnoText(err));
  }
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.ptr == &wakeFd_) {
      uint64_t count;
      // Read before the flag is cleared: a wake that finds the flag clear writes again, so a read
      // after the clear could take that write away and leave the flag set with nothing to read,
      // and no later wake would signal. Cleared before the queue is looked at, so that a wake
      // after this one signals again.
      if (read(wakeFd_.get(), &count, sizeof(count)) < 0 && errno != EAGAIN) {
        VEKT_LOG("*** wake read failed, error %d %s", errno, ErrnoText(errno));
      }
      wakePending_.store(false);
      continue;
    }
    static_cast<RpcSocket*>(events[i].data.ptr)->HandleEvents(events[i].events);
  }
}

int EventLoop::AddSocket(UniqueFd fd, uint16_t srcPort, Interest interest, RpcSocket** added) {
  auto socket = std::make_unique<RpcSocket>(server_, std::move(fd), srcPort);
  // Held over the registration, so that the loop cannot retire a socket that is not listed yet.
  std::lock_guard lock(socketsMutex_);
  if (const int err = socket->Watch(interest)) return err;
  if (added != nullptr) *added = socket.get();
  sockets_.PushBack(socket.release());
  return 0;
}

std::vector<RpcConnection*> EventLoop::Connections() const {
  std::lock_guard lock(socketsMutex_);
  std::vector<RpcConnection*> connections;
  for (const RpcSocket& socket : sockets_) {
    if (socket.conn() != nullptr) connections.push_back(socket.conn());
  }
  return connections;
}

RpcConnection* EventLoop::FindConnection(int fd) const {
  std::lock_guard lock(socketsMutex_);
  for (const RpcSocket& socket : sockets_) {
    if (socket.fd() == fd && !socket.closed()) return socket.conn();
  }
  return nullptr;
}

RpcSocket* EventLoop::FindSocket(int fd) {
  std::lock_guard lock(socketsMutex_);
  for (RpcSocket& socket : sockets_) {
    if (socket.fd() == fd && !socket.closed()) return &socket;
  }
  return nullptr;
}

void EventLoop::Schedule(RpcSocket& socket) {
  if (!socket.readyLink.linked() && !socket.closed()) scheduled_.PushBack(&socket);
}

void EventLoop::Retire(RpcSocket& socket, bool mayGetEvents) {
  scheduled_.Remove(&socket);
  (mayGetEvents ? lost_ : retired_).emplace_back(&socket);
  std::lock_guard lock(socketsMutex_);
  sockets_.Remove(&socket);
}

}  // namespace vekt::fs
