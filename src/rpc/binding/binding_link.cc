/*
 * Moves a binding between disconnected, connecting, authenticating and connected, and moves frames
 * between its waiting queue and its connections. ConnectToPeer dials, SocketReady and SetConnected
 * advance the state as sockets come up, and ServeQueue then deals out what has waited. When a
 * socket is lost, ConnectionClosed puts back the frames that were not written whole, then either
 * carries on with the other connections or closes the binding, which fails the calls that are
 * left. The epoch and the connection ids let work that was posted earlier notice that its
 * connection has since been replaced.
 */
#include "rpc/binding/binding_link.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/clock.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/binding/completion.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/authentication.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "trace/throttle.h"

namespace vekt::fs {
namespace {

using enum ConnectState;

// Whether a frame is of those that a secure connection carries before it is authenticated.
bool IsHandshakeFrame(const RpcWorkArea& wa) {
  if (!wa.isReply()) return wa.isAuthRequest_;
  // A reply has no mark of its own, so it is known by its program or by being left unencrypted.
  return wa.callBinding->secure_ && (wa.programId == ProgramId::SecureServer || !wa.encryptMsg_);
}

bool IsOpen(const RpcConnection& conn) {
  return conn.connectState() == Connected || conn.connectState() == Authenticating;
}

}  // namespace

RpcBinding& BindingLink::self() { return static_cast<RpcBinding&>(*this); }

void BindingLink::Enter(ConnectState state, std::source_location where) {
  SetState(state);
  debugRing_.Record(where);
}

void BindingLink::TakeNewEpoch() { epoch_ = self().instance().NextEpoch(); }

bool BindingLink::AnyConnectionIs(ConnectState state) {
  return std::ranges::any_of(self().connections(),
                             [state](RpcConnection& conn) { return conn.connectState() == state; });
}

// Connecting.

bool BindingLink::ConnectToPeer() {
  if (const int err = ConnectAddresses()) {
    CloseBinding(err);
    return false;
  }
  Enter(Connecting);
  return true;
}

// Succeeds if at least one connect was started.
int BindingLink::ConnectAddresses() {
  RpcBinding& binding = self();
  const RpcServer& server = binding.server();
  if (binding.anon_) return EADDRNOTAVAIL;
  if (binding.secure_ && binding.RequireTicket() == nullptr) {
    // Said whatever the log level: without it the caller sees only the code.
    static constinit LogThrottle throttle;
    if (throttle.Hit()) {
      VEKT_LOG(
          "Unable to connect to the peer %s as no ticket for its cluster is present. Obtain "
          "one with vektlogin, or name your ticket file in VEKT_TICKETFILE_LOCATION, and "
          "try again",
          binding.GetPeerSockAddr());
    }
    return kErrNoTicket;
  }
  handshake_ = false;
  peerCapabilities_ = 0;
  if (binding.numIps() == 0) {
    VEKT_RPC_LOG(server, 2, "Connect to peer found no ips in binding, err %d", EREMOTEIO);
    return EREMOTEIO;
  }

  // An error counts only if nothing is connecting afterwards: with one address refused and a
  // second under way, the result is 0. If several fail, the last error is returned.
  int lastErr = 0;
  for (RpcConnection& conn : binding.connections()) {
    if (!conn.wellKnownConnection_ || conn.connectState() == BlackList) continue;
    if (!conn.ip_.isValid()) {
      VEKT_RPC_LOG(server, 3, "ConnectToPeer: Skipping invalid peer IP, binding %p", &binding);
    } else if (const int err = conn.Connect()) {
      lastErr = err;
    }
  }
  if (AnyConnectionIs(Connecting)) return 0;
  if (lastErr != 0) return lastErr;
  VEKT_LOG(
      "Unable to connect to the peer %s as no well known connection is present in its binding, err "
      "%d",
      binding.GetPeerSockAddr(), ECONNRESET);
  return ECONNRESET;
}

void BindingLink::SocketReady(RpcConnection& conn, bool dialled) {
  // A slot outlives its sockets, so each socket gets a new id; CloseIncomingConnection compares it
  // to tell them apart.
  conn.myConnId_ = ++nextConnId_;
  // A new or closed binding (epoch 0 or 1) takes an epoch with its first socket, and so does a
  // connecting one when a dialled socket comes up. Later sockets share that epoch, because the
  // state has left Connecting by then.
  if (epoch() <= kClosedEpoch || (dialled && connectState() == Connecting)) TakeNewEpoch();
  if (!self().secure_ || connectState() == Connected) return SetConnected(conn);
  conn.SetState(Authenticating);
  // Another connection has already brought the binding into the handshake, so no second one is
  // started.
  if (connectState() == Authenticating) return;
  Enter(Authenticating);
  if (dialled) StartAuthentication(conn);
}

void BindingLink::SetConnected(RpcConnection& conn) {
  conn.SetState(Connected);
  ++ipsConnected_;
  Enter(Connected);
  // This has to come last, since ChooseConnection gives ordinary frames only to a connection whose
  // state is Connected.
  ServeQueue();
}

// Choosing a connection.

void BindingLink::XmitOnAnyConnection(RpcWorkArea* wa) {
  // With frames already waiting, a new one joins the end of the queue instead of overtaking them.
  // Handshake frames may pass, because the queue may be waiting for that very handshake, and so
  // may a reply that belongs on its request's connection.
  RpcConnection* conn = nullptr;
  if (wa->isReply() && UseSameConnAsRequest(*wa)) {
    conn = wa->conn;
  } else if (waiting_.empty() || IsHandshakeFrame(*wa)) {
    conn = ChooseConnection(*wa);
  }
  if (conn != nullptr) return conn->writer_.Enqueue(wa);
  wa->state_ = RpcWorkArea::WaitingToXmit;
  waiting_.PushBack(wa);
}

void BindingLink::ServeQueue() {
  while (!waiting_.empty()) {
    // The frame is popped only once a connection is found for it. If the front one fits nowhere,
    // those behind it wait too, which keeps their order.
    RpcConnection* conn = ChooseConnection(*waiting_.front());
    if (conn == nullptr) return;
    conn->writer_.Enqueue(waiting_.PopFront());
  }
}

// A plain connection gets its own replies until it has settled the peer's capabilities. A secure
// one gets only the answer to its challenge.
bool BindingLink::UseSameConnAsRequest(const RpcWorkArea& reply) {
  constexpr uint16_t kChallengeResponseProc = 1;
  const RpcConnection* conn = reply.conn;
  if (conn == nullptr || !IsOpen(*conn) || !conn->writer_.HasRoom()) return false;
  if (!self().secure_) return !conn->handshake_;
  return reply.programId == ProgramId::SecureServer && reply.procedureId == kChallengeResponseProc;
}

RpcConnection* BindingLink::ChooseConnection(const RpcWorkArea& wa) {
  // An authentication request must go out before any connection counts as connected. Once the
  // binding has left Authenticating, it is placed like other requests.
  if (wa.isAuthRequest_ && connectState() == Authenticating) {
    return NextConnection(
        [](RpcConnection& conn) { return conn.connectState() == Authenticating; });
  }
  // A sealed reply has no ticket, so the peer can open it only on a connection that it has placed.
  const bool needsKnownPeer = wa.isReply() && self().secure_;
  RpcConnection* chosen = NextConnection([needsKnownPeer](RpcConnection& conn) {
    return conn.connectState() == Connected && conn.writer_.HasRoom() &&
           (!needsKnownPeer || conn.sentRequest_ || conn.knowPeerId_);
  });
  // A handshake reply may be what the peer needs to finish authenticating, so any open connection
  // will do, even one that is not yet Connected or has no room.
  if (chosen == nullptr && wa.isReply() && IsHandshakeFrame(wa)) return NextConnection(IsOpen);
  return chosen;
}

// Round robin.
template <typename Fits>
RpcConnection* BindingLink::NextConnection(Fits fits) {
  // The position is kept between calls. With 3 slots and nextXmitPeer_ at 2, the probes go 2, 0, 1
  // and stop at the first that fits. It is checked before each use because removing a slot may
  // have left it past the end.
  const int count = self().numIps();
  for (int probes = 0; probes < count; ++probes) {
    if (nextXmitPeer_ >= count) nextXmitPeer_ = 0;
    RpcConnection* conn = self().Peer(nextXmitPeer_++);
    if (fits(*conn)) return conn;
  }
  return nullptr;
}

// Closing.

void BindingLink::ConnectionClosed(RpcConnection& conn, bool wasConnected, CallQueue unsent,
                                   int err) {
  if (wasConnected) --ipsConnected_;
  // Done before the state is settled, so that if the binding closes below, the frames put back are
  // failed along with the rest of the queue.
  Requeue(std::move(unsent), err);
  if (connectState() == Unusable) return;
  if (ipsConnected() == 0) {
    if (wasConnected) self().DeInit();
    // Other connections may still be on their way up; the binding falls back to the furthest stage
    // that one of them has reached, and closes only if there is none.
    if (AnyConnectionIs(Authenticating)) {
      Enter(Authenticating);
    } else if (AnyConnectionIs(Connecting)) {
      Enter(Connecting);
    } else {
      return CloseBinding(err);
    }
  }
  // The peer may have acted on a request that was written whole, so that one is never sent again.
  for (RpcWorkArea* wa : calls_.Calls()) {
    if (wa->state_ == RpcWorkArea::WaitingForReply && wa->conn == &conn) CallAllCBs(wa, err);
  }
  ServeQueue();
}

// Puts frames back at the head of the queue, in their order.
void BindingLink::Requeue(CallQueue unsent, int err) {
  // Taking from the back and pushing to the front keeps the order: unsent A, B before waiting C
  // becomes B, C and then A, B, C.
  while (RpcWorkArea* wa = unsent.PopBack()) {
    // A request that was answered before it was written whole is complete and ends with its own
    // result. An authentication request ends with the connection's error instead of moving to
    // another. The rest are rewound, to be sent from their first byte.
    if (!wa->isReply() && wa->responseReceived_) {
      CallAllCBs(wa, wa->err);
    } else if (wa->isAuthRequest_) {
      CallAllCBs(wa, err);
    } else {
      wa->frame.Rewind();
      wa->state_ = RpcWorkArea::WaitingToXmit;
      waiting_.PushFront(wa);
    }
  }
}

// No connection has a socket.
void BindingLink::CloseBinding(int err) {
  RpcBinding& binding = self();
  VEKT_RPC_LOG(binding.server(), 3, "%u: Closing binding %p, err %d, lock %d", epoch(), &binding,
               err, 0);
  handshake_ = false;
  // This value makes SocketReady take a fresh epoch for the next socket, and makes closes that
  // were posted under the old epoch miss.
  epoch_ = kClosedEpoch;
  binding.DeInit();
  const bool gone = binding.instance().directory().SetUnusableIfAnonymous(binding);
  // The state is entered before the first callback runs, so callbacks see the binding as closed.
  Enter(gone ? Unusable : Disconnect);
  while (RpcWorkArea* wa = waiting_.PopFront()) CallAllCBs(wa, err);
  for (RpcWorkArea* wa : calls_.Calls()) CallAllCBs(wa, err);
}

void BindingLink::CloseAllConnections(int err) {
  VEKT_RPC_LOG(self().server(), 1, "Closing all connections of %s with err %d",
               self().GetPeerSockAddr(), err);
  for (RpcConnection& conn : self().connections()) conn.CloseConnection(err);
}

void BindingLink::CloseBinding(CallbackFunc* cb, void* cbarg, RpcWorkArea* wa) {
  wa->Begin(RpcWorkArea::Kind::kControl, &self(), cb, cbarg);
  RunOnRpcThread(wa, [](void* arg, int) {
    auto* close = static_cast<RpcWorkArea*>(arg);
    close->callBinding->CloseAllConnections(ECONNRESET);
    CallAllCBs(close, 0);
  });
}

void BindingLink::CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* cbarg,
                                          RpcWorkArea* wa) {
  wa->Begin(RpcWorkArea::Kind::kControl, &self(), cb, cbarg);
  // These are copied now because the context stays the caller's and may be gone when the RPC
  // thread gets to this.
  wa->conn = ctx->conn;
  wa->connId = ctx->myConnId;
  wa->callEpoch = ctx->bindingEpoch;
  RunOnRpcThread(wa, [](void* arg, int) {
    auto* close = static_cast<RpcWorkArea*>(arg);
    // If the request came on connection id 4 and the slot now carries id 7, nothing is closed, and
    // the callback still gets 0.
    if (close->callEpoch == close->callBinding->epoch() &&
        close->connId == close->conn->myConnId_) {
      close->conn->CloseConnection(ECONNABORTED);
    }
    CallAllCBs(close, 0);
  });
}

void BindingLink::RemoveIP(RpcConnection& conn) { self().instance().directory().RemoveSlot(conn); }

// Time-outs.

void BindingLink::TimeoutCall(RpcWorkArea* wa) {
  RpcBinding& binding = self();
  // Noted now, because Abort ends the call and the work area is then no longer ours to read.
  const bool wasQueued = wa->state_ == RpcWorkArea::WaitingToXmit;
  if (wasQueued) {
    VEKT_LOG("Timing out request %u.%u waiting to xmit \nbinding ips are:%s ", wa->programId,
             wa->procedureId, binding.AddressesText());
  } else if (wa->state_ == RpcWorkArea::InDataRead) {
    VEKT_LOG("Timing out GetData %u.%u from [%s]:%u request %d\nbinding ips are:%s ", wa->programId,
             wa->procedureId, wa->conn->ip_, binding.port_, wa->context->hdr.request(),
             binding.AddressesText());
  } else if (wa->state_ == RpcWorkArea::Xmitting) {
    VEKT_LOG("Timing out request %u.%u xmitting to [%s]:%u\nbinding ips are:%s ", wa->programId,
             wa->procedureId, wa->conn->ip_, binding.port_, binding.AddressesText());
  } else {
    VEKT_LOG("Timing out request %u.%u sent to [%s]:%u\nbinding ips are:%s ", wa->programId,
             wa->procedureId, wa->conn->ip_, binding.port_, binding.AddressesText());
  }
  Abort(wa, ETIMEDOUT);

  if (binding.failAllOnTimeout_) {
    // By id, because ending one call can end others, whose work areas are then not ours.
    std::vector<uint32_t> callIds;
    for (const RpcWorkArea* other : calls_.Calls()) callIds.push_back(other->callId);
    for (const uint32_t callId : callIds) {
      if (RpcWorkArea* other = calls_.Find(callId)) Abort(other, ETIMEDOUT);
    }
  }
  if (wasQueued && connectState() == Connecting) CloseStaleConnects();
  // The call that ended may have been at the front of the queue, holding up frames that do fit
  // somewhere.
  ServeQueue();
}

// A frame that a connection has taken may be half written, which leaves the stream unusable.
void BindingLink::Abort(RpcWorkArea* wa, int err) {
  if (wa->state_ != RpcWorkArea::Xmitting) {
    waiting_.Remove(wa);
    return CallAllCBs(wa, err);
  }
  // The connection is saved and the frame withdrawn before the callback, after which the work area
  // must not be touched. The close comes last, so it cannot hand the same frame back as unsent.
  RpcConnection* conn = wa->conn;
  conn->writer_.Withdraw(wa);
  CallAllCBs(wa, err);
  conn->CloseConnection(err);
}

// No event ever ends a connect whose descriptor the host program has closed.
void BindingLink::CloseStaleConnects() {
  // Whole seconds, and at least one: 2500 ms gives 2, and 400 ms gives 1 instead of 0.
  const uint64_t limit = std::max<uint64_t>(self().GetTimeoutMillis() / 1000, 1);
  for (RpcConnection& conn : self().connections()) {
    const uint64_t age = MonotonicMillis() / 1000 - conn.connectStartTime_;
    if (conn.connectState() != Connecting || age < limit) continue;
    // Only EBADF shows that the descriptor is gone; a connect that is merely slow is left alone.
    if (fcntl(conn.sock(), F_GETFD) != -1 || errno != EBADF) continue;
    VEKT_LOG("Closing stale connecting socket %d for binding %p, stuck for %ld secs", conn.sock(),
             &self(), age);
    // Forgotten first, so that closing the connection does not act on a number that is no longer
    // this socket's.
    conn.socket()->ForgetDescriptor();
    conn.CloseConnection(ETIMEDOUT);
  }
}

}  // namespace vekt::fs
