// Connection-manager events: the listener that drains a server's channel without blocking, and the
// handlers that count each event and call the step it asks for.
#include <arpa/inet.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <poll.h>
#include <rdma/rdma_cma.h>

#include <cerrno>
#include <cstring>

#include "base/stats.h"
#include "dispatch/dispatch.h"
#include "proto/rdma.pb.h"
#include "rdma/connection/rdma_conn.h"
#include "rdma/endpoint/rdma_endpoint.h"
#include "rdma/server/event_channel.h"
#include "rdma/server/quiesce.h"
#include "rdma/server/rdma_server.h"
#include "rdma/server/setup_steps.h"
#include "rdma/trace/rdma_trace.h"
#include "rdma/verbs/verbs_table.h"
#include "rdma/work/work_areas.h"

namespace vekt::fs {
namespace {

// Bounds how long one run of the listener blocks in poll, and with it how long an idle channel
// delays StopListening.
constexpr uint64_t kIdleListenMillis = 10;
// The time limit handed to the library; a route not found within it comes back later as
// RDMA_CM_EVENT_ROUTE_ERROR.
constexpr int kResolveRouteMillis = 5000;

// An address as its four bytes in the order stored, and its port in host order.
struct Where {
  explicit Where(const sockaddr& address) {
    sockaddr_in in;
    // The address is taken as IPv4. Copying it out avoids reading a sockaddr through a pointer of
    // another type.
    memcpy(&in, &address, sizeof(in));
    memcpy(b, &in.sin_addr.s_addr, 4);
    port = ntohs(in.sin_port);
  }
  unsigned char b[4];
  unsigned port;
};

// Expands to the five arguments that one %u.%u.%u.%u:%u in a trace format takes.
#define VEKT_RDMA_WHERE(w) (w).b[0], (w).b[1], (w).b[2], (w).b[3], (w).port

// The event's type as the library stored it: a value this build does not know is no enumerator.
int TypeOf(const rdma_cm_event* event) {
  int type;
  static_assert(sizeof(type) == sizeof(event->event));
  memcpy(&type, &event->event, sizeof(type));
  return type;
}

// An event's work area comes back to the listener's queue, where it was made.
void GiveEventBack(void* arg, int) {
  auto* wa = static_cast<RdmaWA*>(arg);
  // Read before the work area is freed, since the channel is reached only through it.
  RdmaEventChannel* channel = wa->rdmaServer->ech;
  RdmaWA::Free(wa);
  channel->eventsOut--;
  // The last event to return after the listener has ended wakes StopListening; if none was out,
  // the listener has done so itself. The channel is not touched after the signal, because the
  // waiter may then go on to tear it down.
  if (channel->stop != nullptr && channel->stopped && channel->eventsOut == 0) {
    channel->stop->Signal();
  }
}

// Takes pointers to members, so that one call raises the server's own counter and the matching one
// in its instance's statistics together.
void Count(RdmaServer* server, uint64_t RdmaServer::*mine, StatCounter RdmaStats::*shared) {
  server->*mine += 1;
  (ServerStats(server->iid)->rpc.rdma.*shared)++;
}

// A connect attempt that failed: retried or ended by the set-up.
void AttemptFailed(RdmaWA* attempt) {
  // EAGAIN tells the set-up step that an earlier try failed. Without such a step nothing can
  // retry, and the attempt ends with EOPNOTSUPP.
  if (g_RdmaSetupSteps.connectOne != nullptr) return g_RdmaSetupSteps.connectOne(attempt, EAGAIN);
  RdmaEPModifyDone(attempt, EOPNOTSUPP);
}

// Acknowledges the event and sends its work area back to the listener.
void Finish(RdmaWA* wa, int err) {
  // Acknowledging frees the event together with its private data, so this comes after the
  // handler's last use of either.
  _rdma_ack_cm_event(wa->event);
  wa->event = nullptr;
  // The work area belongs to the listener's queue from here on and must not be touched again.
  GlobalDispatch::ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, err, 0, &wa->globalWA);
}

void RefuseRequest(rdma_cm_id* id) {
  // The rejection is sent through the id, so it has to precede the destruction.
  _rdma_reject(id, nullptr, 0);
  RdmaDestroyId(id);
}

// The private data of a connect request or of an established connection. What does not parse
// stays unset.
RdmaConnectInfo PeerInfo(const rdma_cm_event* event) {
  RdmaConnectInfo info;
  const rdma_conn_param& param = event->param.conn;
  if (param.private_data != nullptr && param.private_data_len > 0 &&
      !info.ParseFromArray(param.private_data, param.private_data_len)) {
    // A failed parse can leave some fields set; clearing them makes bad private data look the same
    // as none, with zero in each field.
    info.Clear();
  }
  return info;
}

void RdmaResolveRoute(RdmaWA* attempt, rdma_cm_id* id) {
  // Success only means that the request was started: the outcome arrives as a later event, and the
  // attempt stays pending until then.
  if (_rdma_resolve_route(id, kResolveRouteMillis) == 0) return;
  // errno is saved first, as the calls below may change it. The attempt also lets go of the id
  // before the id is destroyed.
  attempt->svdErr = errno;
  attempt->id = nullptr;
  RdmaDestroyId(id);
  RdmaEPModifyDone(attempt, 0);
}

void TraceDisconnect(rdma_cm_id* id) {
  const Where local(id->route.addr.src_addr), remote(id->route.addr.dst_addr);
  RdmaTrace(Debug, "RDMA_CM_EVENT_DISCONNECTED %u.%u.%u.%u:%u -> %u.%u.%u.%u:%u, cm_id: %llx",
            VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote), Hex(id));
}

// Waits until the connection-manager channel or the completion channel of a device has something,
// or the listener's pause has passed.
void WaitForEvents(const RdmaEventChannel* channel) {
  const RdmaServer* server = channel->rdmaServer;
  // Room for the connection-manager channel and one completion channel a device; the loop's second
  // bound keeps within it. What poll reports is not looked at, because the listener's next run
  // tries the channel in any case.
  pollfd wait[1 + kMaxRdmaDevices];
  nfds_t count = 0;
  wait[count++] = {channel->eventChannel->fd, POLLIN, 0};
  for (uint32_t d = 0; d < server->numIps && d < kMaxRdmaDevices; d++) {
    if (server->dev[d].ch != nullptr && server->dev[d].cq != nullptr)
      wait[count++] = {server->dev[d].ch->fd, POLLIN, 0};
  }
  (void)poll(wait, count, static_cast<int>(kIdleListenMillis));
}

}  // namespace

// One run takes at most one event and then queues the next run with the same work item. Each path
// must therefore queue it exactly once, except the stopping path, which ends the chain.
void RdmaEventChannel::PeriodicListener(void* arg, int) {
  auto* channel = static_cast<RdmaEventChannel*>(arg);
  RdmaEventWA* ewa = channel->rdmaEventWA;
  ewa->evChannel = channel;
  ewa->rdmaServer = channel->rdmaServer;
  // Tested before an event is fetched, so none is taken once a stop has been requested. With
  // events still out, the signal is left to GiveEventBack.
  if (channel->stop != nullptr) {
    channel->stopped = true;
    if (channel->eventsOut == 0) channel->stop->Signal();
    return;
  }
  rdma_cm_event* event = nullptr;
  const int ret = _rdma_get_cm_event(channel->eventChannel, &event);
  if (ret != 0 || event == nullptr) {
    // EAGAIN is how the non-blocking channel says that it is empty, so it is not traced as an
    // error.
    if (ret != 0 && errno != EAGAIN) {
      RdmaTrace(Err, "rdma_get_cm_event on channel 0x%llx failed with ret %d",
                Hex(channel->eventChannel), ret);
    }
    // Nothing to hand on: the poller may wait for a completion queue, and the next run waits for
    // the channels, at most its pause.
    channel->rdmaServer->TakeCompletionEvents();
    WaitForEvents(channel);
    GlobalDispatch::AddTimed(0, PeriodicListener, channel, 0, 0, &ewa->globalWA);
    return;
  }
  RdmaTrace(Debug, "received event %d on channel 0x%llx", TypeOf(event),
            Hex(channel->eventChannel));
  int instance = 0;
  // Kept in srcCpuQid so that Finish can send the work area back to the queue this run is on,
  // where eventsOut is changed.
  const CpuQid queue = GlobalDispatch::GetMyQid(&instance);
  RdmaServer* server = channel->rdmaServer;
  auto* wa = RdmaWA::Allocate();
  wa->Init();
  wa->alloc = true;
  wa->cb = GiveEventBack;
  wa->cbarg = wa;
  wa->event = event;
  wa->rdmaServer = server;
  wa->iid = instance;
  wa->srcCpuQid = static_cast<uint16_t>(queue);
  wa->startTime = GlobalDispatch::CurrentTimeMillis();
  // Raised before the hand-over, so that the count never falls short of the events that are out.
  channel->eventsOut++;
  CallbackFunc* handler = server->rdmaAttrs->port_type == PT_ONC ? RdmaServer::RdmaOncEventHandler
                                                                 : RdmaServer::RdmaEventHandler;
  // The handler may run and finish at once on the server's queue; the event's work area is no
  // longer the listener's to use after this.
  GlobalDispatch::ExecuteAt(server->qid, handler, wa, 0, 0, &wa->globalWA);
  GlobalDispatch::AddTimed(0, PeriodicListener, channel, 0, 0, &ewa->globalWA);
}

// Blocks until the listener has ended and the events it handed out have come back. The queues that
// run the listener and the event handlers must keep going meanwhile. The request can live on this
// stack because the wait outlasts its use.
void RdmaEventChannel::StopListening() {
  struct Stop {
    RdmaEventChannel* channel;
    RdmaQuiesce stopped;
    GlobalDispatchWA item;
  } stop{this, {}, {}};
  constexpr CallbackFunc* kStop = [](void* arg, int) {
    auto* request = static_cast<Stop*>(arg);
    // The listener's next run, due within its pause, sees this and ends.
    request->channel->stop = &request->stopped;
  };
  // The request is posted to the listener's queue instead of setting channel->stop from the
  // calling thread.
  GlobalDispatch::ExecuteAt(GlobalDispatch::GetMyInstanceId(), rdmaServer->iid, CpuQ_RdmaLstn,
                            kStop, &stop, 0, 0, &stop.item);
  stop.stopped.Wait();
}

// Drives an outgoing attempt from event to event: address resolved, route resolved, established,
// each starting the next step. Incoming requests and disconnects are handled here too. Each case
// must leave by break and not by return, since Finish acknowledges the event and returns its work
// area; a skipped Finish would keep eventsOut above zero and StopListening waiting.
void RdmaServer::RdmaEventHandler(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  rdma_cm_event* event = wa->event;
  rdma_cm_id* id = event->id;
  RdmaServer* server = wa->rdmaServer;
  const int type = TypeOf(event);
  RdmaWA* attempt = ConnectWAOwning(id);
  switch (type) {
    case RDMA_CM_EVENT_ADDR_RESOLVED:
      // An id that no attempt owns any more needs no next step; the event is neither counted nor
      // acted on, only acknowledged.
      if (attempt == nullptr) break;
      Count(server, &RdmaServer::numAddrResolved, &RdmaStats::numAddrResolved);
      {
        const Where local(id->route.addr.src_addr);
        RdmaTrace(Debug, "RDMA_CM_EVENT_ADDR_RESOLVED: src %u.%u.%u.%u:%u server port %d",
                  VEKT_RDMA_WHERE(local), static_cast<int>(server->rdmaPort));
      }
      RdmaResolveRoute(attempt, id);
      break;
    case RDMA_CM_EVENT_ADDR_ERROR:
    case RDMA_CM_EVENT_ROUTE_ERROR:
    case RDMA_CM_EVENT_REJECTED:
      RdmaTrace(Debug, "Received event %d", type);
      // These events end one try, not necessarily the attempt: AttemptFailed lets the set-up
      // decide whether to retry.
      if (attempt != nullptr) AttemptFailed(attempt);
      break;
    case RDMA_CM_EVENT_ROUTE_RESOLVED:
      if (attempt == nullptr) break;
      Count(server, &RdmaServer::numRouteResolved, &RdmaStats::numRouteResolved);
      {
        const Where local(id->route.addr.src_addr), remote(id->route.addr.dst_addr);
        RdmaTrace(Debug,
                  "RDMA_CM_EVENT_ROUTE_RESOLVED: id %llx rdmawa %llx src %u.%u.%u.%u:%u dest "
                  "%u.%u.%u.%u:%u server port %d",
                  Hex(id), Hex(attempt), VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote),
                  static_cast<int>(server->rdmaPort));
      }
      if (g_RdmaSetupSteps.establishConnection != nullptr) {
        g_RdmaSetupSteps.establishConnection(attempt, id);
      } else {
        // With no step to carry the connection on, no further event would end the attempt, so it
        // is failed here.
        AttemptFailed(attempt);
      }
      break;
    case RDMA_CM_EVENT_CONNECT_REQUEST: {
      Count(server, &RdmaServer::numConnectRequest, &RdmaStats::numConnectRequest);
      // Parsed into a message of its own; the raw private data lasts only until the event is
      // acknowledged.
      const RdmaConnectInfo peer = PeerInfo(event);
      const Where local(id->route.addr.src_addr), remote(id->route.addr.dst_addr);
      RdmaTrace(Debug,
                "RDMA_CM_EVENT_CONNECT_REQUEST: %u.%u.%u.%u:%u <- %u.%u.%u.%u:%u peerSessionId "
                "%u peerDevId %u conn_param.private_data_len = %u",
                VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote), peer.sessionid(), peer.devid(),
                static_cast<unsigned>(event->param.conn.private_data_len));
      if (g_RdmaSetupSteps.handleConnectRequest != nullptr) {
        g_RdmaSetupSteps.handleConnectRequest(server, peer, id);
      } else {
        // Answers the peer at once when no step is there to accept it, rather than leaving it to
        // time out.
        RefuseRequest(id);
      }
      break;
    }
    case RDMA_CM_EVENT_ESTABLISHED: {
      if (attempt == nullptr) break;
      Count(server, &RdmaServer::numConnectEstablished, &RdmaStats::numConnectEstablished);
      const RdmaConnectInfo peer = PeerInfo(event);
      const Where local(id->route.addr.src_addr), remote(id->route.addr.dst_addr);
      RdmaTrace(Debug,
                "RDMA_CM_EVENT_ESTABLISHED: statechange to %u.%u.%u.%u:%u -> %u.%u.%u.%u:%u "
                "peerSessionId %u peerDevId %u conn_param.private_data_len = %u",
                VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote), peer.sessionid(), peer.devid(),
                static_cast<unsigned>(event->param.conn.private_data_len));
      // A peer that does not say where it is cannot be used: the attempt failed.
      if (peer.ipaddr() == 0 || peer.rdmaport() == 0 ||
          g_RdmaSetupSteps.postProcessEstablished == nullptr) {
        // Private data that was missing or did not parse also ends up here, as PeerInfo leaves
        // both fields zero.
        AttemptFailed(attempt);
      } else {
        g_RdmaSetupSteps.postProcessEstablished(attempt, id);
      }
      break;
    }
    case RDMA_CM_EVENT_UNREACHABLE:
    case RDMA_CM_EVENT_DISCONNECTED:
    case RDMA_CM_EVENT_TIMEWAIT_EXIT:
      TraceDisconnect(id);
      // An established connection takes precedence over an attempt. A disconnect is commonly
      // followed by a time-wait exit for the same id, so RdmaDisconnect can be called again while
      // ConnOwning still finds the connection.
      if (RdmaConn* conn = ConnOwning(id)) {
        conn->RdmaDisconnect();
      } else if (attempt != nullptr) {
        AttemptFailed(attempt);  // Unreachable while connecting.
      }
      break;
    case RDMA_CM_EVENT_CONNECT_RESPONSE:
    case RDMA_CM_EVENT_CONNECT_ERROR:
      // Expected only while connecting; without an attempt these events are traced as unsupported.
      if (attempt != nullptr) {
        AttemptFailed(attempt);
        break;
      }
      [[fallthrough]];
    default:
      RdmaTrace(Err, "Received unsupported event %d", type);
      break;
  }
  Finish(wa, err);
}

// The ONC variant serves only the accepting side: it looks up no attempts, keeps no event counts
// and reads no private data. As in RdmaEventHandler, each path must reach Finish.
void RdmaServer::RdmaOncEventHandler(void* arg, int err) {
  auto* wa = static_cast<RdmaWA*>(arg);
  rdma_cm_event* event = wa->event;
  rdma_cm_id* id = event->id;
  RdmaServer* server = wa->rdmaServer;
  const int type = TypeOf(event);
  switch (type) {
    case RDMA_CM_EVENT_CONNECT_REQUEST:
    case RDMA_CM_EVENT_REJECTED:
    case RDMA_CM_EVENT_DISCONNECTED: {
      Where local(id->route.addr.src_addr), remote(id->route.addr.dst_addr);
      // The trace shows the port the server is configured with in place of the one in the id's
      // source address.
      local.port = server->rdmaPort;
      remote.port = _rdma_get_dst_port(id);  // As the library gives it, in network order.
      if (type == RDMA_CM_EVENT_CONNECT_REQUEST) {
        RdmaTrace(Debug,
                  "ONC RDMA_CM_EVENT_CONNECT_REQUEST source:%u.%u.%u.%u:%u, "
                  "peer:%u.%u.%u.%u:%u, cm_id: %llx",
                  VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote), Hex(id));
        if (g_RdmaSetupSteps.oncHandleConnectRequest != nullptr) {
          g_RdmaSetupSteps.oncHandleConnectRequest(server, id);
        } else {
          RefuseRequest(id);
        }
        break;
      }
      RdmaTrace(Debug,
                "ONC RDMA_CM_EVENT_DISCONNECTED source:%u.%u.%u.%u:%u, peer:%u.%u.%u.%u:%u, "
                "cm_id: %llx",
                VEKT_RDMA_WHERE(local), VEKT_RDMA_WHERE(remote), Hex(id));
      // A rejection is treated as a disconnect and traced under that name. If no connection owns
      // the id, there is nothing to take down.
      if (RdmaConn* conn = ConnOwning(id)) {
        if (g_RdmaSetupSteps.oncDisconnected != nullptr) {
          g_RdmaSetupSteps.oncDisconnected(conn);
        } else {
          // Without an ONC step the connection is still taken down, by the same call that
          // RdmaEventHandler makes.
          conn->RdmaDisconnect();
        }
      }
      break;
    }
    // Only traced: the disconnect event is what takes an ONC connection down, unlike in
    // RdmaEventHandler, where either event does.
    case RDMA_CM_EVENT_TIMEWAIT_EXIT:
      RdmaTrace(Debug, "ONC RDMA_CM_EVENT_TIMEWAIT_EXIT cm id:%llx", Hex(id));
      break;
    default:
      RdmaTrace(Err, "ONC Received unsupported event %d", type);
      break;
  }
  Finish(wa, err);
}

}  // namespace vekt::fs
