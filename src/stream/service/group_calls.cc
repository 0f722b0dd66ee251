// The consumers' requests to a stream's meta server.
#include <cerrno>
#include <string>

#include "client/vek_client.h"
#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "proto/runnelserver.pb.h"
#include "stream/service/stream_service.h"
#include "table/call/op_base.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Carries the consumers' requests to the tablet that holds a row key, and also heartbeats and the
// lookup of a container's master. The three tablet requests share one path: SendToTablet resolves
// the key through the table's state, puts the tablet's fid into the request and runs a TabletOp,
// and the public method traces the Sent it gets back and returns its code. RunnelHeartbeat skips
// that path and transmits once on a binding the caller already holds. GetMasterServerId takes its
// binding from the container cache.
constexpr Proc kHeartbeatProc = {kStreamProgram, ListenerHeartbeatProc, "ListenerHeartbeatProc"};

// One of the requests addressed to a tablet: sent as the caller built it, with the tablet's fid in
// `Message::*tabletField`. ESTALE and ERANGE end it at once.
template <typename Message, typename Response, int kProcedure>
struct TabletOp : SwapsReplyOut<TabletOp<Message, Response, kProcedure>> {
  using Request = Message;
  using Reply = Response;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  // Every instantiation shares this label, so the procedure number and the name field are what
  // tell a join from an acknowledgement.
  static constexpr Proc kProc = {kStreamProgram, kProcedure, "RunnelGroupProc"};
  static constexpr bool kCheckServerAlive = false;

  Fid tablet;
  const Request* request;
  Reply* out;
  const char* name;

  Fid Target() const { return tablet; }
  // Copies the whole message, the tablet's fid included, so the fid has to be in the request
  // before Run starts.
  void Fill(Request& sent) const { sent = *request; }
  bool EndsAt(int status) const { return status == ESTALE || status == ERANGE; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s tablet %u.%u.%u", name, VEKT_FID(tablet));
  }
};

// How a request to a tablet went: `found` false when the tablet could not be looked up.
struct Sent {
  // When false, err is the lookup's code and tablet is a default Fid that names no target; when
  // true, err is the call's own result.
  bool found;
  int err;
  Fid tablet;
};

// Looks the tablet of `rowKey` up, names it in the request through `setFid` and sends it. A stale
// or out-of-range tablet is dropped from the cache before the code goes back to the caller.
template <int kProcedure, typename Message, typename Response, typename SetFid>
Sent SendToTablet(VekClient& client, Inode& table, StringRef rowKey, Message* req, Response* resp,
                  const char* name, SetFid setFid) {
  TableState& state = client.TableStateOf(table);
  TabletEntry tablet;
  if (int err = state.GetTabletEntry(rowKey.view(), &tablet); err != 0) {
    return {.found = false, .err = err, .tablet = {}};
  }
  // The accessor comes from the caller because the messages name this field differently: tabletfid
  // in the subscription messages, metatabletfid in a join. The caller's own request is modified
  // and keeps the fid after the call.
  tablet.fid().CopyTo(setFid(*req));
  const int err = client.calls().Run(TabletOp<Message, Response, kProcedure>{
      .tablet = tablet.fid(), .request = req, .out = resp, .name = name});
  // Only these two codes drop the entry; another failure, say EINVAL, leaves the cached tablet as
  // it is.
  if (err == ESTALE || err == ERANGE) state.InvalidateTabletEntry(tablet);
  return {.found = true, .err = err, .tablet = tablet.fid()};
}

}  // namespace

int StreamService::RunnelSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                      SubscriptionResponse* resp) {
  const Sent sent = SendToTablet<ListenerSubscriptionProc>(
      client_, table, rowKey, req, resp, "ListenerSubscriptionProc",
      [](SubscriptionRequest& r) { return r.mutable_tabletfid(); });
  if (!sent.found) {
    VEKT_TRACE(Client, Err, "GetTabletEntry in RunnelSubscription failed with error %d", sent.err);
  } else if (sent.err == ERANGE) {
    VEKT_TRACE(Client, Debug, "Table %s, ERANGE in RunnnelSubscription.", table.name().c_str());
  } else if (sent.err != 0) {
    VEKT_TRACE(Client, Debug,
               "RunnelSubscription failed for table %s, error = %s, fid %llu.%llu.%llu",
               table.name().c_str(), STRERROR(sent.err), VEKT_FID(sent.tablet));
  }
  return sent.err;
}

int StreamService::RunnelSubscriptionAck(Inode& table, StringRef rowKey,
                                         SubscriptionUpdateAck* req) {
  // The reply lives only for this call: the caller learns nothing from the acknowledgement but the
  // returned code.
  SubscriptionUpdateAckResponse resp;
  const Sent sent = SendToTablet<ListenerSubscrUpdateAckProc>(
      client_, table, rowKey, req, &resp, "ListenerSubscrUpdateAckProc",
      [](SubscriptionUpdateAck& r) { return r.mutable_tabletfid(); });
  if (!sent.found) {
    VEKT_TRACE(Client, Err, "GetTabletEntry in RunnelSubscriptionAck failed with error %d",
               sent.err);
  } else if (sent.err == ERANGE) {
    VEKT_TRACE(Client, Debug, "Table %s, ERANGE in RunnnelSubscriptionAck", table.name().c_str());
  } else if (sent.err != 0) {
    // Traced as an error, where the subscription and join calls use the debug level for the same
    // case.
    VEKT_TRACE(Client, Err,
               "RunnelSubscriptionAck failed for table %s, error = %s, fid %llu.%llu.%llu",
               table.name().c_str(), STRERROR(sent.err), VEKT_FID(sent.tablet));
  }
  return sent.err;
}

int StreamService::RunnelJoinGroup(Inode& table, StringRef rowKey, JoinGroupRequest* req,
                                   JoinGroupResponse* resp) {
  const Sent sent = SendToTablet<RunnelJoinGroupProc>(
      client_, table, rowKey, req, resp, "RunnelJoinGroupProc",
      [](JoinGroupRequest& r) { return r.mutable_metatabletfid(); });
  if (!sent.found) {
    VEKT_TRACE(Client, Err, "GetTabletEntry in RunnelJoinGroup failed with error %d", sent.err);
  } else if (sent.err == ERANGE) {
    VEKT_TRACE(Client, Debug, "Table %s, ERANGE in RunnelJoinGroup.", table.name().c_str());
  } else if (sent.err != 0) {
    VEKT_TRACE(Client, Debug, "RunnelJoinGroup failed for table %s, error = %s, fid %llu.%llu.%llu",
               table.name().c_str(), STRERROR(sent.err), VEKT_FID(sent.tablet));
  }
  return sent.err;
}

int StreamService::RunnelHeartbeat(RpcBinding* binding, HeartbeatRequest* req,
                                   HeartbeatResponse* resp) {
  // Stands for a null binding, which skips both steps below and goes straight to the trace.
  int err = EINVAL;
  if (binding != nullptr) {
    err = client_.AddCredentials(req->mutable_creds());
    if (err == 0) {
      const CallTry attempt{.binding = binding, .proc = kHeartbeatProc};
      err = CallLoop::Transmit(attempt, req, resp);
    }
    // The reply's status counts only once the transmit itself succeeded; if adding credentials or
    // sending failed, that earlier code is kept and resp is not looked at.
    if (err == 0 && resp->has_status()) err = resp->status();
    if (err == 0) return 0;
  }
  VEKT_TRACE(Client, Debug, "Failed with err %s to send heartbeat to server %s, binding %p",
             STRERROR(err), binding != nullptr ? binding->GetPeerSockAddr() : std::string(),
             static_cast<void*>(binding));
  return err;
}

int StreamService::GetMasterServerId(const FidMsg& fid, RpcBinding** outBinding) {
  CidCache& cids = client_.GetCidCache();
  int serverId = 0;
  int err = 0;
  RpcBinding* binding = cids.GetBinding(fid.cid(), true, &serverId, &err, false);
  if (binding == nullptr) return err;
  // A binding alone is not enough: when its server is not alive the caller gets EAGAIN and
  // *outBinding keeps its old value.
  if (!cids.IsServerAlive(serverId)) return EAGAIN;
  *outBinding = binding;
  return 0;
}

}  // namespace vekt::fs
